// What a device ID is: exactly nine ASCII digits, wherever one is read (a
// typed target, a LAN datagram, a registration, an offer).
#pragma once

#include <string_view>

namespace velto::protocol {

inline bool IsDeviceID(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace velto::protocol
