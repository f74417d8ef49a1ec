/*
 * Makes an error from a Windows code; zero gets fixed text, as its system message would report
 * success.
 */
#include "internal/input/win32/win32_error.h"

#include "internal/base/win32/wide.h"

namespace velto::input::win32 {

base::Error SystemCause(DWORD code) {
  if (code == 0) return base::MakeError("Windows API returned failure");
  return base::MakeError(base::win32::SystemMessage(code));
}

}  // namespace velto::input::win32
