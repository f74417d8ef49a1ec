// Semantic versions (Semantic Versioning 2.0.0): what the updater compares
// against the running program and what the rendezvous server compares
// against a release manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::serverstore {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // The dot-separated pre-release identifiers after "-", "" for a release.
  std::string prerelease;
};

// "invalid semantic version".
const base::Error& ErrInvalidVersion();

// Parses text of 1 to 256 bytes, one leading "v" allowed; build metadata
// after "+" is checked and then dropped. ErrInvalidVersion on any violation.
base::Result<SemanticVersion> ParseVersion(std::string_view text);

// Precedence: -1 when a ranks below b, 0 when equal, 1 when above.
int Compare(const SemanticVersion& a, const SemanticVersion& b);

// Parses both texts and compares them; the first parse error otherwise.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace velto::serverstore
