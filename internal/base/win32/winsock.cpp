/*
 * Runs WSAStartup from a function-local static's initialiser, so threads arriving together wait
 * for one start and share its stored result.
 */
#include "internal/base/win32/winsock.h"

#include <winsock2.h>

#include "internal/base/win32/wide.h"

namespace velto::base::win32 {

base::Error StartWinsock() {
  static const base::Error started = [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) return base::Error::New("WSAStartup: " + SystemMessage(static_cast<unsigned>(rc)));
    return base::Error();
  }();
  return started;
}

}  // namespace velto::base::win32
