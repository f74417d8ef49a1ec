/*
 * Runs Xvfb servers and X clients for tests. TestDisplay draws over one connection, while
 * TestWindow receives input over another, so each has its own event queue. Waits for events poll
 * the connection only once Xlib's queue is empty, and give up after a fixed time.
 */
#include "internal/testutil/x11/test_display.h"

#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>

namespace velto::testutil {
namespace {

// Bounds the wait for a window to be mapped and, separately, the wait for each input event.
constexpr auto kPatience = std::chrono::seconds(15);

}  // namespace

XvfbServer* SharedXvfb(std::string* why) {
  // Both statics are set once: a failed start is not retried, and later callers get the same
  // nullptr and reason. The string comes first because Start writes to it.
  static std::string reason;
  static std::unique_ptr<XvfbServer> server = XvfbServer::Start(1920, 1080, {}, &reason);
  if (why) *why = reason;
  return server.get();
}

std::unique_ptr<TestDisplay> TestDisplay::Start(int width, int height, std::string* why,
                                                const std::vector<std::string>& extraArgs) {
  auto server = XvfbServer::Start(width, height, extraArgs, why);
  if (!server) return nullptr;
  Display* display = XOpenDisplay(server->display().c_str());
  if (!display) {
    if (why) *why = "cannot connect to " + server->display();
    return nullptr;
  }
  return std::unique_ptr<TestDisplay>(new TestDisplay(std::move(server), display));
}

TestDisplay::TestDisplay(std::unique_ptr<XvfbServer> server, Display* display)
    : server_(std::move(server)),
      display_(display),
      gc_(XCreateGC(display, DefaultRootWindow(display), 0, nullptr)) {}

TestDisplay::~TestDisplay() {
  // The connection closes here, before the member server_ is destroyed, so the server is still
  // there for Xlib's last requests.
  XFreeGC(display_, gc_);
  XCloseDisplay(display_);
}

void TestDisplay::Fill(int x, int y, int w, int h, unsigned long rgb) {
  XSetForeground(display_, gc_, rgb);
  XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h));
  XSync(display_, False);
}

std::unique_ptr<TestWindow> TestWindow::Open(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return nullptr;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // StructureNotifyMask brings the MapNotify awaited below; the other masks select the input that
  // NextInputEvent returns.
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | StructureNotifyMask;
  Window window =
      XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1920, 1080, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window);
  // Owned before the wait, so that giving up also destroys the window and closes the connection.
  std::unique_ptr<TestWindow> result(new TestWindow(display, window));
  XEvent event;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // XPending also flushes the map request to the server. Polling in slices of 100 ms lets the
    // deadline be checked in between.
    if (XPending(display) == 0) {
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      poll(&p, 1, 100);
      continue;
    }
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  // Only after MapNotify, because focusing a window that is not viewable is a BadMatch error.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  return result;
}

TestWindow::~TestWindow() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

bool TestWindow::NextInputEvent(XEvent& event) {
  // Set once on entry, so events of other kinds do not restart the wait.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    while (XPending(display_) > 0) {
      XNextEvent(display_, &event);
      // Sent to every client whatever its event mask. Without the refresh, Typed would translate
      // later key codes with the old layout.
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type == KeyPress || event.type == KeyRelease || event.type == ButtonPress ||
          event.type == ButtonRelease || event.type == MotionNotify) {
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// Input of other types is consumed and lost. The time limit applies to each event anew, and when
// it runs out the result holds fewer than count.
std::vector<XEvent> TestWindow::Collect(int type, size_t count) {
  std::vector<XEvent> events;
  XEvent event;
  while (events.size() < count && NextInputEvent(event)) {
    if (event.type == type) events.push_back(event);
  }
  return events;
}

KeySym TestWindow::Typed(XKeyEvent& event) {
  char text[32];
  KeySym sym = NoSymbol;
  // Applies the modifiers recorded in the event: on a US layout the A key with Shift gives XK_A,
  // without it XK_a.
  XLookupString(&event, text, sizeof text, &sym, nullptr);
  return sym;
}

void TestWindow::Drain() {
  // The round trip brings in events the server has already sent. False keeps them queued, so the
  // loop can still act on mapping changes instead of losing them.
  XSync(display_, False);
  XEvent event;
  while (XPending(display_) > 0) {
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

ScopedDisplayVariable::ScopedDisplayVariable(const std::optional<std::string>& value) {
  // Copied, since changing the variable may invalidate getenv's pointer. An empty DISPLAY is saved
  // as an empty string, distinct from an unset one.
  if (const char* current = std::getenv("DISPLAY")) saved_ = current;
  if (value) {
    setenv("DISPLAY", value->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

ScopedDisplayVariable::~ScopedDisplayVariable() {
  if (saved_) {
    setenv("DISPLAY", saved_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace velto::testutil
