/*
 * Drives an X display by running the xdotool program in a shell and reading what it prints.
 * XDoTool is the one place where a process is started; the other functions build an argument
 * string and hand it over. A caller gets a window id from WaitForWindow and passes it to ClickAt
 * or Keys.
 */
#include "internal/testutil/xdotool.h"

#include <cstdio>
#include <thread>

namespace velto::testutil {

std::optional<std::string> XDoTool(const std::string& display, const std::string& args) {
  const std::string command =
      "LANG=C.UTF-8 DISPLAY=" + display + " timeout 30 xdotool " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t got = fread(buf, 1, sizeof buf, pipe)) out.append(buf, got);
  // The status is that of timeout, which is also non-zero when the 30 seconds run out. A search
  // without a match fails this way too, so WaitForWindow just tries again.
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string WaitForWindow(const std::string& display, const std::string& pattern,
                          std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> found =
        XDoTool(display, "search --onlyvisible --name '" + pattern + "'");
    // The search prints one id per line; the first is kept, so "123\n456\n" gives "123".
    if (found && !found->empty()) return found->substr(0, found->find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

bool ClickAt(const std::string& display, const std::string& window, int x, int y) {
  return XDoTool(display, "mousemove --window " + window + " " + std::to_string(x) + " " +
                              std::to_string(y) + " click 1")
      .has_value();
}

bool Keys(const std::string& display, const std::string& window, const std::string& keys) {
  // A failed focus ends it here, so no keys go to another window.
  return XDoTool(display, "windowfocus --sync " + window) &&
         XDoTool(display, "key --delay 50 " + keys);
}

}  // namespace velto::testutil
