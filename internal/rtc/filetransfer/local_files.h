// The sending side's view of local files: the entries a selection expands
// to, and the listing of a folder for the peer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/rtc/filetransfer/file_message.h"

namespace velto::rtc::filetransfer {

inline constexpr size_t kMaxListingEntries = 5000;

// Paths in the program's text (UTF-8) and as the file system library
// takes them, whatever the platform's own code page.
std::filesystem::path pathFromText(std::string_view text);
std::string textFromPath(const std::filesystem::path& path);

// One entry to send.
struct sendEntry {       // NOLINT(readability-identifier-naming)
  std::string source;    // absolute local path
  std::string relative;  // from the parent of the selected item, "/" separated
  int64_t size = 0;      // 0 for folders
  bool isDir = false;
};

struct CollectedFiles {
  std::vector<sendEntry> entries;
  int64_t totalBytes = 0;
};

// Each path and everything below it, the path itself first and then its
// contents depth-first in name order. Only regular files and folders are
// sent; at most kMaxTransferEntries entries; no two entries may land on
// the same name on a receiver that ignores letter case.
base::Result<CollectedFiles> collectFiles(const std::vector<std::string>& paths);

struct Listing {
  std::string path;  // the absolute folder listed; "" for the roots
  std::vector<FileEntry> entries;
};

// The folder's items, folders first and then by lower-cased name; the
// roots (listRoots) for "". On failure the error, and the absolute path
// when it was known.
base::Result<Listing> listDirectory(const std::string& path, std::string* absolute = nullptr);

}  // namespace velto::rtc::filetransfer
