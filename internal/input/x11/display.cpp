#include "internal/input/x11/display.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace velto::input::x11 {
namespace {

struct ConnectionState {
  bool hasError = false;  // an error arrived since the last SyncAndTakeError
  XErrorEvent firstError{};
  bool broken = false;
};

// Xlib reports errors through one process-wide handler, so connections
// opened here are looked up in a registry; errors of other connections go
// to whichever handler was installed before ours.
std::mutex registryMu;
std::unordered_map<Display*, ConnectionState>* registry =
    new std::unordered_map<Display*, ConnectionState>();
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;

int onXError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registryMu);
    auto it = registry->find(display);
    if (it != registry->end()) {
      if (!it->second.hasError) {
        it->second.hasError = true;
        it->second.firstError = *event;
      }
      return 0;
    }
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

// The process-wide handler of a broken connection would print and exit;
// for our connections it returns, and the per-connection handler below
// takes the place of exit().
int onIOError(Display* display) {
  {
    std::lock_guard lock(registryMu);
    if (registry->count(display)) return 0;
  }
  return previousIOHandler ? previousIOHandler(display) : 0;
}

// Called instead of exit() when the connection breaks; Xlib then fails
// every later call on this display without touching the process.
void onConnectionLost(Display* display, void*) {
  std::lock_guard lock(registryMu);
  auto it = registry->find(display);
  if (it != registry->end()) it->second.broken = true;
}

void installHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previousHandler = XSetErrorHandler(onXError);
    previousIOHandler = XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  bool broken = DisplayBroken(display);
  {
    std::lock_guard lock(registryMu);
    registry->erase(display);
  }
  // Xlib can wait forever when closing a connection whose I/O failed, so
  // such a connection is left as it is: a small leak once per lost server.
  if (!broken) XCloseDisplay(display);
}

base::Result<DisplayPtr> OpenDisplay(const std::string& name) {
  installHandlerOnce();
  const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  if (!shown || !*shown) return base::MakeError("cannot open X display: DISPLAY is not set");
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return base::MakeError("cannot open X display " + base::Quote(shown));
  {
    std::lock_guard lock(registryMu);
    (*registry)[display] = ConnectionState{};
  }
  XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
  return DisplayPtr(display);
}

base::Error SyncAndTakeError(Display* display) {
  if (!DisplayBroken(display)) XSync(display, False);
  XErrorEvent event{};
  {
    std::lock_guard lock(registryMu);
    auto it = registry->find(display);
    if (it == registry->end()) return {};
    if (it->second.broken) return base::MakeError("X server connection lost");
    if (!it->second.hasError) return {};
    it->second.hasError = false;
    event = it->second.firstError;
  }
  char text[256] = {};
  XGetErrorText(display, event.error_code, text, sizeof text);
  return base::MakeError(std::string("X error: ") + text + " (request " +
                         std::to_string(event.request_code) + "." +
                         std::to_string(event.minor_code) + ")");
}

bool DisplayBroken(Display* display) {
  std::lock_guard lock(registryMu);
  auto it = registry->find(display);
  return it != registry->end() && it->second.broken;
}

}  // namespace velto::input::x11
