// Desktop entry files (freedesktop.org Desktop Entry Specification 1.5) for
// the autostart entry and desktop shortcuts, and the folders they go to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::winui::linux {

// One argument of an Exec key as it is written into the file: quoted so
// that whatever it holds stays one argument, and escaped for the file's
// string values. Nothing in it is taken for a field code (%f, %u, ...).
std::string DesktopExecArgument(std::string_view argument);

// A value of type string or localestring as it is written into the file.
std::string DesktopStringValue(std::string_view value);

// "[Desktop Entry]" for an application started with argv (the executable
// first), named name, in workingDir when not empty.
std::string ApplicationEntry(std::string_view name, const std::vector<std::string>& argv,
                             std::string_view workingDir, std::string_view extraLines = {});

// Writes the file through a temporary file in the same folder, so that no
// reader ever sees it half-written, with the given permission bits.
base::Error WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode);

// The running executable (/proc/self/exe).
base::Result<std::string> ExecutablePath();

// "$XDG_CONFIG_HOME/autostart" (absolute values only), else
// "~/.config/autostart".
base::Result<std::string> AutoStartDir();

// The user's desktop folder as the XDG user directories name it, else
// "~/Desktop".
base::Result<std::string> DesktopDir();

}  // namespace velto::winui::linux
