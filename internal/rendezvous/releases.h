// The version check: the operator puts one small manifest per platform into
// a release folder ("<platform>.json"), and the server answers whether the
// caller's version is older than the one there.
//
//   {"version": "2.1.0", "downloadUrl": "https://.../velto-2.1.0.exe",
//    "sha256": "<64 hex digits>", "releaseNotes": "...",
//    "signature": "<the publisher's signature, passed on untouched>"}
//
// A manifest that is missing, unreadable or incomplete offers no update: an
// update without a digest would never be installed anyway.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/result.h"

namespace velto::rendezvous {

struct ReleaseManifest {
  std::string version;
  std::string downloadUrl;
  std::string sha256;
  std::string releaseNotes;
  std::string signature;
};

// The answer to GET /api/version/check.
struct UpdateCheckResult {
  std::string latestVersion;
  bool updateAvailable = false;
  std::string downloadUrl;
  std::string sha256;
  std::string releaseNotes;
  std::string signature;  // left out when empty
};
base::json::Value WriteUpdateCheckResult(const UpdateCheckResult& result);

class Releases {
 public:
  // folder may be empty: no release is ever offered then.
  explicit Releases(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The answer for a caller of platform at version current; a refusal (400)
  // for a platform name or version that does not parse.
  base::Result<UpdateCheckResult> Check(std::string_view platform, std::string_view current);

 private:
  std::filesystem::path folder_;
  base::ThrottledLog log_;
};

}  // namespace velto::rendezvous
