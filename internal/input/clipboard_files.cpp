/*
 * Turns the text of a copied-file list into local paths. Both list formats are split into lines
 * and go through parseURIs, which hands each URI to FilePathFromURI. That function has three
 * outcomes: a path is collected, nullopt skips the line, and an error ends the parse, so a caller
 * never gets a partial list.
 */
#include "internal/input/clipboard_files.h"

#include "internal/base/error.h"
#include "internal/input/text_encoding.h"

namespace velto::input {
namespace {

base::Error invalidPath() { return base::MakeError(std::string(kInvalidClipboardFilePath)); }

// The prefix must be given in lower case, since only the text's ASCII letters are folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The views point into the caller's text, which must outlive them. A final newline yields one more
// empty line ("a\n" gives "a" and ""), which parseURIs skips.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

base::Result<std::vector<std::string>> parseURIs(const std::vector<std::string_view>& lines,
                                                 size_t first) {
  std::vector<std::string> paths;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line.front() == '#') continue;
    auto path = FilePathFromURI(line);
    if (!path.ok()) return path.error();
    if (!path->has_value()) continue;
    // Tested before adding, so exactly kMaxClipboardFiles paths pass; comments, blank lines and
    // skipped URIs do not count.
    if (paths.size() == kMaxClipboardFiles) {
      return base::MakeError(std::string(kTooManyClipboardFiles));
    }
    paths.push_back(std::move(**path));
  }
  return paths;
}

}  // namespace

base::Result<std::optional<std::string>> FilePathFromURI(std::string_view uri) {
  if (!startsWithNoCase(uri, "file:")) return std::optional<std::string>();
  std::string_view rest = uri.substr(5);
  // Cut before the escapes are decoded, so that "%23" or "%3F" can still put a '#' or '?' into the
  // path.
  if (size_t end = rest.find_first_of("?#"); end != std::string_view::npos) {
    rest = rest.substr(0, end);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    // The length test makes this a full match; the prefix alone would also accept
    // "localhost.example".
    bool local = host.empty() || (host.size() == 9 && startsWithNoCase(host, "localhost"));
    if (!local) return std::optional<std::string>();
    if (slash == std::string_view::npos) return invalidPath();
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest.front() != '/') return invalidPath();

  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must lie inside the text: "%2" at the end is refused, "%20" at the end passes.
    if (i + 2 >= rest.size()) return invalidPath();
    int high = hexValue(rest[i + 1]);
    int low = hexValue(rest[i + 2]);
    if (high < 0 || low < 0) return invalidPath();
    // For example, "%2f" gives 2 * 16 + 15 = 47, a '/'.
    char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') return invalidPath();
    path.push_back(decoded);
    i += 2;
  }
  // Measured on the decoded path, so an escape such as "%20" counts as one unit, not three.
  if (ToUTF16(path).size() > kMaxClipboardFilePathUnits) return invalidPath();
  return std::optional<std::string>(std::move(path));
}

base::Result<std::vector<std::string>> ParseURIList(std::string_view text) {
  return parseURIs(splitLines(text), 0);
}

base::Result<std::vector<std::string>> ParseGnomeCopiedFiles(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  // The first line names the operation ("copy" or "cut"); both are copies to us.
  size_t first = !lines.empty() && (lines[0] == "copy" || lines[0] == "cut") ? 1 : 0;
  return parseURIs(lines, first);
}

}  // namespace velto::input
