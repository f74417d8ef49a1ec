// The address of the version check, derived from the signaling address.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::updater {

// "<http or https>://host/<path without a final /ws>/api/version/check" with
// the query parameters platform and current set (the address's own query
// parameters stay; keys in ascending order). ws becomes http and wss https.
base::Result<std::string> CheckURL(std::string_view signalServer, std::string_view platform,
                                   std::string_view currentVersion);

}  // namespace velto::updater
