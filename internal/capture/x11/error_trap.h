// X protocol errors as values instead of process exits.
//
// Xlib reports errors through one process-wide handler whose default prints
// and exits. The trap installs (once) a handler that records errors for the
// displays registered with it and hands every other display's errors to the
// handler that was installed before.
#pragma once

#include <X11/Xlib.h>

namespace velto::capture::x11 {

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // XSyncs the display so that errors of earlier requests have arrived, then
  // returns the first error code recorded since the last call (0 for none)
  // and forgets it.
  int Sync();

 private:
  Display* display_;
};

}  // namespace velto::capture::x11
