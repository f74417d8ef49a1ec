// The version check: its address, derived from the signaling address, and
// the decoding of its answer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/updater/updater.h"

namespace velto::updater {

// "<http or https>://host/<path without a final /ws>/api/version/check" with
// the query parameters platform and current set (the address's own query
// parameters stay; keys in ascending order). ws becomes http and wss https.
base::Result<std::string> CheckURL(std::string_view signalServer, std::string_view platform,
                                   std::string_view currentVersion);

// The answer's JSON as a record (other keys ignored); "version response: %w"
// when it is not JSON or a member has the wrong type. Nothing in it is
// trusted yet: the caller checks the version, digest and signature.
base::Result<UpdateCheckResult> DecodeCheckAnswer(std::string_view body);

}  // namespace velto::updater
