// The Windows clipboard: Unicode text in and out, the system's sequence
// number, and the file list a copy in Explorer leaves (CF_HDROP).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/input/clipboard_backend.h"

namespace velto::input::win32 {

// Largest clipboard allocation that is read (bytes of UTF-16).
inline constexpr size_t kMaxClipboardReadBytes = 8388608;
// Most files a copied file list may name.
inline constexpr unsigned kMaxClipboardFiles = 100000;

std::unique_ptr<ClipboardBackend> NewClipboard();

// The paths of the copied files in drop order; empty when the clipboard
// holds no file list.
base::Result<std::vector<std::string>> ReadCopiedFiles();

}  // namespace velto::input::win32
