// The Linux side of system integration, with the folders and the executable
// as parameters so that tests can point them elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/discovery/config/config_data.h"

namespace velto::winui::linux {

// "velto.desktop", the autostart entry's file name.
inline constexpr std::string_view kAutoStartFileName = "velto.desktop";

// Writes (enable) or removes autostartDir/velto.desktop starting exePath.
base::Error writeAutoStartEntry(const std::string& autostartDir, const std::string& exePath,
                                bool enable);

// Writes desktopDir/"Velto - <name>.desktop" starting exePath with
// "--connect" and the device's target.
base::Error writeShortcut(const std::string& desktopDir, const std::string& exePath,
                          const discovery::SavedDevice& device);

}  // namespace velto::winui::linux
