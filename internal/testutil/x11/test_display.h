// X11 test fixtures: a private X server with a connection of the test's own
// for drawing on the screen, the X server a whole test suite shares, a
// window that collects the input other clients inject, and DISPLAY set for
// the length of a scope.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testutil/xvfb.h"

namespace velto::testutil {

// The Xvfb of the running test suite (1920x1080), started on first use;
// nullptr, with the reason in *why, when none can be started.
XvfbServer* SharedXvfb(std::string* why);

// A private Xvfb and a client connection to it.
class TestDisplay {
 public:
  // Starts Xvfb as XvfbServer::Start does and connects to it. nullptr, with
  // the reason in *why, when either fails.
  static std::unique_ptr<TestDisplay> Start(int width, int height, std::string* why,
                                            const std::vector<std::string>& extraArgs = {});
  ~TestDisplay();

  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  // The display name, e.g. ":42".
  const std::string& name() const { return server_->display(); }
  // The test's own connection.
  Display* display() const { return display_; }

  // Fills a rectangle of the screen with 0xRRGGBB (24-bit TrueColor) and
  // waits until the server has drawn it.
  void Fill(int x, int y, int w, int h, unsigned long rgb);

 private:
  TestDisplay(std::unique_ptr<XvfbServer> server, Display* display);

  std::unique_ptr<XvfbServer> server_;
  Display* display_;
  GC gc_;
};

// A window on a connection of its own that collects the input it is given.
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

// Sets the DISPLAY environment variable (unsets it for nullopt) until the
// end of the scope, then puts back what was there. Not for tests that run
// threads reading the environment meanwhile.
class ScopedDisplayVariable {
 public:
  explicit ScopedDisplayVariable(const std::optional<std::string>& value);
  ~ScopedDisplayVariable();

  ScopedDisplayVariable(const ScopedDisplayVariable&) = delete;
  ScopedDisplayVariable& operator=(const ScopedDisplayVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace velto::testutil
