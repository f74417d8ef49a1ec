/*
 * Turns path text into names fit to create on disk, working on strings alone without touching the
 * file system. A received path has its separators unified, is split, and has its components
 * checked in order; the first rule broken decides the error. Naming an item to send uses the same
 * split and then the same check, so a name the check refuses comes out as "". Numbering a taken
 * name is independent of both.
 */
#include "internal/rtc/filetransfer/relative_path.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace velto::rtc::filetransfer {

namespace {

// Names Windows reserves for devices whatever their extension; refused on
// every platform so that a folder received here can be sent on unchanged.
bool reservedName(std::string_view component) {
  // The stem ends at the first dot, not the last: "Nul.tar.gz" gives "NUL" and is refused.
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // Exactly four characters ending in a digit from 1 to 9, so "COM0" and "LPT10" stay usable.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool unsafeComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return true;
  if (component.back() == '.' || component.back() == ' ') return true;
  return component.find_first_of("<>\"|?*") != std::string_view::npos;
}

}  // namespace

base::Result<std::string> validateRelative(std::string_view relative) {
  std::string path(relative);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A colon anywhere is refused, which covers drive prefixes such as "c:x" and NTFS stream names.
  if (path.empty() || path.front() == '/' || path.size() > kMaxRelativePathBytes ||
      path.find(':') != std::string::npos || path.find('\0') != std::string::npos) {
    return base::MakeError("invalid relative transfer path");
  }
  std::vector<std::string> components = splitRelative(path);
  // A trailing separator leaves an empty last component that the split
  // does not return.
  if (path.back() == '/') components.emplace_back();
  for (const std::string& component : components) {
    if (unsafeComponent(component)) return base::MakeError("unsafe relative transfer path");
    if (reservedName(component)) return base::MakeError("reserved Windows file name");
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::vector<std::string> splitRelative(std::string_view validated) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= validated.size()) {
    size_t end = validated.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = validated.size();
    // "a/" ends here with just "a", while "a//b" still yields an empty middle component for the
    // check to refuse.
    if (end == validated.size() && start == end) break;
    components.emplace_back(validated.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

std::string sentItemName(std::string_view sourcePath) {
  std::vector<std::string> kept;
  for (std::string& component : splitRelative(sourcePath)) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(component));
  }
  if (kept.empty()) return "";
  // Only the verdict matters, as a single component has no separator to convert. "C:\" leaves
  // "C:", refused for its colon.
  base::Result<std::string> valid = validateRelative(kept.back());
  if (!valid.ok()) return "";
  return kept.back();
}

std::string numberedName(std::string_view name, int n, bool keepExtension) {
  if (n == 0) return std::string(name);
  size_t dot = keepExtension ? name.rfind('.') : std::string_view::npos;
  if (dot == 0) dot = std::string_view::npos;
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

}  // namespace velto::rtc::filetransfer
