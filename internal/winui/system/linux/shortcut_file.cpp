// Desktop shortcuts as desktop entries in the user's desktop folder.
#include <filesystem>
#include <system_error>

#include "internal/winui/system/linux/desktop_entry.h"
#include "internal/winui/system/linux/system_linux.h"
#include "internal/winui/system/shortcut.h"
#include "internal/winui/system/system_integration.h"

namespace velto::winui {

namespace linux {

base::Error writeShortcut(const std::string& desktopDir, const std::string& exePath,
                          const discovery::SavedDevice& device) {
  base::Result<std::string> target = ShortcutTarget(device);
  if (!target.ok()) return target.error();
  std::string name = ShortcutName(device);
  std::error_code ec;
  std::filesystem::create_directories(desktopDir, ec);
  if (ec) return base::MakeError("create " + desktopDir + ": " + ec.message());
  std::string workingDir = std::filesystem::path(exePath).parent_path().string();
  std::string entry = ApplicationEntry(name, {exePath, "--connect", *target}, workingDir);
  // File managers start a desktop file on the desktop only when it is
  // executable (and GNOME's also when the user has trusted it).
  return WriteFileAtomically(desktopDir + "/" + ShortcutBaseName(name) + ".desktop", entry, 0755);
}

}  // namespace linux

base::Error createShortcut(const discovery::SavedDevice& device) {
  base::Result<std::string> exe = linux::ExecutablePath();
  if (!exe.ok()) return exe.error();
  base::Result<std::string> desktop = linux::DesktopDir();
  if (!desktop.ok()) return desktop.error();
  return linux::writeShortcut(*desktop, *exe, device);
}

}  // namespace velto::winui
