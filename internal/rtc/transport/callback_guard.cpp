#include "internal/rtc/transport/callback_guard.h"

#include <exception>
#include <string>

namespace velto::rtc {

namespace {

// Made before anything can run short of memory, for when the message of
// the real exception cannot be allocated.
const base::Error kInternalError = base::Error::New("internal error");

}  // namespace

base::Error ErrorFromCurrentException() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return base::Error::New(std::string("internal error: ") + e.what());
    } catch (...) {
      return base::Error::New("internal error: unknown exception");
    }
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace velto::rtc
