/*
 * Keeps the first X error code of each trapped display in a map that one process-wide handler
 * fills and Sync reads and resets, all under trapMu.
 */
#include "internal/capture/x11/error_trap.h"

#include <map>
#include <mutex>

namespace velto::capture::x11 {

namespace {

std::mutex trapMu;
std::map<Display*, int>* trapped = nullptr;  // display -> first error code, 0 if none
XErrorHandler previousHandler = nullptr;

int trapHandler(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(trapMu);
    auto it = trapped->find(display);
    if (it != trapped->end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
  }
  // Called with trapMu released, so the earlier handler may itself use a trap.
  return previousHandler ? previousHandler(display, event) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  std::lock_guard lock(trapMu);
  if (!trapped) {
    trapped = new std::map<Display*, int>();  // lives as long as the handler
    previousHandler = XSetErrorHandler(trapHandler);
  }
  (*trapped)[display] = 0;
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(trapMu);
  trapped->erase(display_);
}

int ErrorTrap::Sync() {
  // Must run before trapMu is taken: XSync can call trapHandler on this thread, which locks the
  // same mutex.
  XSync(display_, False);
  std::lock_guard lock(trapMu);
  int& code = (*trapped)[display_];
  int first = code;
  code = 0;
  return first;
}

}  // namespace velto::capture::x11
