// Lists of copied files as desktop file managers put them on the clipboard:
// "text/uri-list" (RFC 2483) and GNOME's "x-special/gnome-copied-files"
// (a "copy" or "cut" line followed by the same URIs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace velto::input {

inline constexpr size_t kMaxClipboardFiles = 100000;
// Longest path in UTF-16 units, the same for every desktop.
inline constexpr size_t kMaxClipboardFilePathUnits = 32767;

inline constexpr std::string_view kTooManyClipboardFiles = "too many clipboard files";
inline constexpr std::string_view kInvalidClipboardFilePath = "invalid clipboard file path";

// The local path of a "file:" URI with its escapes decoded; nullopt for other
// schemes and files on another host. Bad escapes, a NUL, a relative or an
// overlong path are an error.
base::Result<std::optional<std::string>> FilePathFromURI(std::string_view uri);

// The local paths of a "text/uri-list", in list order.
base::Result<std::vector<std::string>> ParseURIList(std::string_view text);

// The local paths of an "x-special/gnome-copied-files" value, in list order.
base::Result<std::vector<std::string>> ParseGnomeCopiedFiles(std::string_view text);

}  // namespace velto::input
