// The folder shown in the foreground Explorer window, through the shell's
// window list.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace velto::input::win32 {

// Empty text without error when the foreground window is no Explorer window
// or its location is no existing local or network folder.
base::Result<std::string> ActiveExplorerFolder();

// A location URL of an Explorer window as a Windows path: "file:///C:/a%20b"
// gives "C:\a b", "file://server/share/x" gives "\\server\share\x"; anything
// but a file URL gives empty text.
std::string ExplorerPathFromURL(const std::string& url);

}  // namespace velto::input::win32
