#include "internal/winui/system/linux/desktop_entry.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/discovery/config/paths.h"

namespace velto::winui::linux {
namespace {

base::Error systemError(std::string_view what, int code) {
  return base::MakeError(std::string(what) + ": " + std::strerror(code));
}

}  // namespace

std::string DesktopExecArgument(std::string_view argument) {
  // Inside double quotes the Exec key needs a backslash before ", `, $ and
  // \; a percent sign is doubled everywhere so that it is no field code.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The file's own escapes apply before the Exec key's quoting is read.
  return DesktopStringValue(quoted);
}

std::string DesktopStringValue(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        escaped.push_back(c);
    }
  }
  // A leading space would be stripped by readers.
  if (!escaped.empty() && escaped[0] == ' ') escaped.replace(0, 1, "\\s");
  return escaped;
}

std::string ApplicationEntry(std::string_view name, const std::vector<std::string>& argv,
                             std::string_view workingDir, std::string_view extraLines) {
  std::string exec;
  for (const std::string& argument : argv) {
    if (!exec.empty()) exec.push_back(' ');
    exec += DesktopExecArgument(argument);
  }
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  entry += "Name=" + DesktopStringValue(name) + "\n";
  entry += "Exec=" + exec + "\n";
  if (!workingDir.empty()) entry += "Path=" + DesktopStringValue(workingDir) + "\n";
  entry += "Terminal=false\n";
  entry += extraLines;
  return entry;
}

base::Error WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  if (content.find('\0') != std::string_view::npos) {
    return base::MakeError("write " + path + ": text contains NUL");
  }
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return systemError("create " + path, errno);
  auto fail = [&](std::string_view what) {
    int code = errno;
    close(fd);
    unlink(temp.c_str());
    return systemError(std::string(what) + " " + path, code);
  };
  for (size_t done = 0; done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0) return fail("chmod");
  if (fsync(fd) != 0) return fail("sync");
  if (close(fd) != 0) {
    int code = errno;
    unlink(temp.c_str());
    return systemError("close " + path, code);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    unlink(temp.c_str());
    return systemError("rename " + path, code);
  }
  return {};
}

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::MakeError("executable path: " + ec.message());
  return path.string();
}

base::Result<std::string> AutoStartDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  base::Result<std::string> home = discovery::UserHomeDir();
  if (!home.ok()) return home.error();
  return *home + "/.config/autostart";
}

base::Result<std::string> DesktopDir() {
  // GLib reads ~/.config/user-dirs.dirs, where a localised desktop ("桌面")
  // is named; it keeps what it read, so a changed file needs a reload.
  g_reload_user_special_dirs_cache();
  if (const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
      desktop != nullptr && desktop[0] == '/') {
    return std::string(desktop);
  }
  base::Result<std::string> home = discovery::UserHomeDir();
  if (!home.ok()) return home.error();
  return *home + "/Desktop";
}

}  // namespace velto::winui::linux
