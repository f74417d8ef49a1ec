/*
 * Finds this machine's name, its IPv4 addresses and the addresses a LAN broadcast can be sent to.
 * Both address functions walk their own getifaddrs list, filter it by interface flags and address
 * family, and free it before returning. They share no state, so a call reflects the interfaces as
 * they are at that moment. Failure gives an empty name, an empty address list or just the fixed
 * destinations.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "internal/discovery/lan/lan_discovery_socket.h"

namespace velto::discovery {

namespace {

std::string DottedIPv4(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

}  // namespace

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The size leaves out the last byte, so the zeroed array still ends the string if the name fills
  // the rest.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<std::string> PlatformLANIPs() {
  std::vector<std::string> ips;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ips;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      ips.push_back(DottedIPv4(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      in_addr v4{};
      std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
      ips.push_back(DottedIPv4(v4));
    }
  }
  ::freeifaddrs(list);
  std::sort(ips.begin(), ips.end());
  return ips;
}

std::vector<std::string> PlatformBroadcastDestinations() {
  std::set<std::string> destinations = {"255.255.255.255", "127.0.0.1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
      if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_BROADCAST)) continue;
      if (entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask->sa_family != AF_INET) {
        continue;
      }
      in_addr addr = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      in_addr mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
      in_addr directed{};
      directed.s_addr = addr.s_addr | ~mask.s_addr;
      destinations.insert(DottedIPv4(directed));
    }
    ::freeifaddrs(list);
  }
  return {destinations.begin(), destinations.end()};
}

}  // namespace velto::discovery
