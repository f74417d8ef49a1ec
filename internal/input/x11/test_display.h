// Test support: a private Xvfb shared by the tests of one suite, and a
// window on a connection of its own that collects the input it is given.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/testutil/xvfb.h"

namespace velto::input::x11 {

// The Xvfb of the running test suite (1920x1080), started on first use;
// nullptr, with the reason in *why, when none can be started.
testutil::XvfbServer* SharedXvfb(std::string* why);

class TestWindow {
 public:
  // A window covering the screen, mapped and focused.
  static std::unique_ptr<TestWindow> Open(const std::string& display);
  ~TestWindow();

  Display* display() const { return display_; }

  // The next key, button or motion event, keeping the keyboard mapping
  // current; false when none arrives within the patience of a loaded machine.
  bool NextInputEvent(XEvent& event);
  // The next count events of the given type (others are skipped).
  std::vector<XEvent> Collect(int type, size_t count);
  // The keysym a key event types (what a text widget would insert).
  static KeySym Typed(XKeyEvent& event);
  // Drops everything received so far.
  void Drain();

 private:
  TestWindow(Display* display, Window window) : display_(display), window_(window) {}
  Display* display_;
  Window window_;
};

}  // namespace velto::input::x11
