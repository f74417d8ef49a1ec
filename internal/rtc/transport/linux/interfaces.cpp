// Interface list from getifaddrs: one entry per name, flags from any of its
// addresses (they are the interface's flags, the same on every entry).
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "internal/rtc/transport/interfaces.h"

namespace velto::rtc {

base::Result<std::map<std::string, InterfaceState>> ReadInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::MakeError(std::string("getifaddrs: ") + std::strerror(errno));
  }
  std::map<std::string, InterfaceState> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    InterfaceState& state = out[it->ifa_name];
    state.up = (it->ifa_flags & IFF_UP) != 0;
    state.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
  }
  freeifaddrs(list);
  return out;
}

}  // namespace velto::rtc
