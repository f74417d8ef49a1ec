// Test-only: a person's clicks and keys on a private X server, through
// xdotool.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velto::testutil {

// Runs "xdotool args" on display, never longer than half a minute; its
// standard output, or nothing when it failed.
std::optional<std::string> XDoTool(const std::string& display, const std::string& args);

// The first shown window whose title matches pattern (a regular expression),
// waited for with the patience a loaded machine needs; "" when none came.
std::string WaitForWindow(const std::string& display, const std::string& pattern,
                          std::chrono::seconds limit = std::chrono::seconds(60));

// A click of the first button at (x, y) of window.
bool ClickAt(const std::string& display, const std::string& window, int x, int y);

// Focuses window (no window manager needs to run) and presses keys, an
// xdotool key list, in it.
bool Keys(const std::string& display, const std::string& window, const std::string& keys);

}  // namespace velto::testutil
