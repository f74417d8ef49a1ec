// The barrier between code that may throw (allocation, the standard
// library, a caller's handler) and the threads that must never see an
// exception: the WebRTC library's, whose frames cannot be unwound, and the
// sessions' own workers, where nothing is left to catch it. Either way an
// escaping exception would end the whole program; here it becomes an error
// value that the owner turns into closing one session.
#pragma once

#include <utility>

#include "internal/base/error.h"

namespace velto::rtc {

// "internal error: <what>" for the exception being handled. Only valid
// inside a catch block. If even that message cannot be built (memory is
// short), a fixed "internal error" made at start-up stands in.
base::Error ErrorFromCurrentException() noexcept;

// Runs fn() and returns the empty error, or the error for whatever it threw.
template <class Fn>
base::Error RunGuarded(Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return base::Error();
  } catch (...) {
    return ErrorFromCurrentException();
  }
}

}  // namespace velto::rtc
