// How failed Windows calls of the input code read: "<operation>: <cause>",
// where the cause is the system's message for GetLastError, or "Windows API
// returned failure" when the call left no error code.
#pragma once

#include <windows.h>

#include <string>

#include "internal/base/error.h"

namespace velto::input::win32 {

base::Error SystemCause(DWORD code);

inline base::Error LastErrorCause() { return SystemCause(GetLastError()); }

// "<operation>: <cause of GetLastError()>".
inline base::Error Failed(const std::string& operation) {
  return base::Wrap(operation, LastErrorCause());
}

}  // namespace velto::input::win32
