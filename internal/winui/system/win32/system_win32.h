// The Windows side of system integration, with the registry key and the
// values as parameters so that tests can point them elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velto::winui::win32 {

// The user's "Run" key and the program's value in it.
inline constexpr std::wstring_view kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view kRunValueName = L"Velto";

// Writes (enable) the value valueName under the current user's key keyPath
// (created when missing) as the executable's path in double quotes, or
// deletes it (a missing value is no error).
base::Error writeRunEntry(std::wstring_view keyPath, std::wstring_view valueName,
                          const std::string& exePath, bool enable);

// The execution state that keeps the system and the display awake
// (ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED), and the one
// that releases the request (ES_CONTINUOUS alone).
inline constexpr unsigned long kKeepAwakeState = 0x80000003UL;
inline constexpr unsigned long kReleaseState = 0x80000000UL;

// The PowerShell script that saves linkFileName on the user's desktop as a
// shortcut starting exePath with "--connect" and the target (in double
// quotes), in the executable's folder. Every value is a single-quoted
// literal.
std::string shortcutScript(std::string_view linkFileName, std::string_view exePath,
                           std::string_view target);

}  // namespace velto::winui::win32
