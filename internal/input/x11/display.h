// X display connections for input and clipboard: opened with errors that are
// recorded per connection instead of ending the process.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::input::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection ("" means $DISPLAY). X protocol errors on it are kept
// for TakeError; a lost connection marks it broken instead of exiting.
base::Result<DisplayPtr> OpenDisplay(const std::string& name);

// The first X error recorded on the connection since the last call (after
// a round trip, so that errors of requests already made have arrived), or
// the lost-connection error. Empty when there was none.
base::Error SyncAndTakeError(Display* display);

// True once the connection to the server is lost.
bool DisplayBroken(Display* display);

}  // namespace velto::input::x11
