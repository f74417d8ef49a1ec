// Winsock for code that opens sockets itself (Asio starts its own).
#pragma once

#include "internal/base/error.h"

namespace velto::base::win32 {

// Starts Winsock 2.2 once per process; later calls return the first
// result. Winsock is never stopped: sockets may live until the process ends.
base::Error StartWinsock();

}  // namespace velto::base::win32
