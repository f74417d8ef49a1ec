// The rules a received entry's relative path must pass before any folder or
// file is made for it: it stays below the destination and names nothing a
// file system of either platform would treat specially.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace velto::rtc::filetransfer {

inline constexpr size_t kMaxRelativePathBytes = 16384;

// The path with backslash separators, or "invalid relative transfer path",
// "unsafe relative transfer path" or "reserved Windows file name".
// Backslashes and slashes both separate components.
base::Result<std::string> validateRelative(std::string_view relative);

// The components of a path validateRelative returned.
std::vector<std::string> splitRelative(std::string_view validated);

// The name the peer gives the item at sourcePath when it sends it: the last
// component once "." and ".." are resolved and trailing separators dropped,
// with either separator. "" when that is no single valid name (a root).
std::string sentItemName(std::string_view sourcePath);

// The n-th name a file manager tries when name is taken: name itself for 0,
// else "name (n)", before the extension when keepExtension is set
// ("notes (2).txt"; a leading dot starts no extension).
std::string numberedName(std::string_view name, int n, bool keepExtension);

}  // namespace velto::rtc::filetransfer
