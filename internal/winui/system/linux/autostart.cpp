// Auto-start through an XDG autostart entry, which desktop sessions start
// at login the way Windows starts the values of the user's "Run" key.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/winui/system/linux/desktop_entry.h"
#include "internal/winui/system/linux/system_linux.h"
#include "internal/winui/system/system_integration.h"

namespace velto::winui {

namespace linux {

base::Error writeAutoStartEntry(const std::string& autostartDir, const std::string& exePath,
                                bool enable) {
  std::string path = autostartDir + "/" + std::string(kAutoStartFileName);
  if (!enable) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::MakeError("remove " + path + ": " + std::strerror(errno));
    }
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(autostartDir, ec);
  if (ec) return base::MakeError("create " + autostartDir + ": " + ec.message());
  std::string entry = ApplicationEntry("Velto", {exePath}, {}, "X-GNOME-Autostart-enabled=true\n");
  return WriteFileAtomically(path, entry, 0644);
}

}  // namespace linux

base::Error setAutoStart(bool enable) {
  base::Result<std::string> dir = linux::AutoStartDir();
  if (!dir.ok()) return dir.error();
  std::string exe;
  if (enable) {
    base::Result<std::string> path = linux::ExecutablePath();
    if (!path.ok()) return path.error();
    exe = *path;
  }
  return linux::writeAutoStartEntry(*dir, exe, enable);
}

base::Error SyncAutoStart(const discovery::Config* config) {
  return SyncAutoStart(config, setAutoStart);
}

}  // namespace velto::winui
