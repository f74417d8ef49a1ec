// Interface addresses and the host name from the IP helper and Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>

#include <algorithm>
#include <set>
#include <vector>

#include "internal/base/win32/winsock.h"
#include "internal/discovery/lan/lan_discovery.h"
#include "internal/discovery/lan/lan_discovery_socket.h"

namespace velto::discovery {

namespace {

std::string dottedIPv4(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

// The IPv4 unicast addresses of the adapters that are up and not loopback,
// each with its on-link prefix length; the callback sees each in turn.
template <class F>
void forEachIPv4(F&& visit) {
  std::vector<unsigned char> buffer(16384);
  // This starting value lets the loop make its first call.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    // The failed call has put the needed size in size; the extra 4096 bytes leave room for
    // adapters that appear before the next attempt.
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(size + 4096);
  }
  // On failure visit is never called, so PlatformLANIPs returns an empty list and
  // PlatformBroadcastDestinations just its two fixed entries.
  if (rc != ERROR_SUCCESS) return;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      visit(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr,
            static_cast<int>(u->OnLinkPrefixLength));
    }
  }
}

}  // namespace

std::string HostName() {
  // gethostname fails until Winsock has been started, so this must come first.
  if (base::win32::StartWinsock()) return "";
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<std::string> PlatformLANIPs() {
  std::vector<std::string> ips;
  forEachIPv4([&](const in_addr& addr, int) { ips.push_back(dottedIPv4(addr)); });
  std::sort(ips.begin(), ips.end());
  return ips;
}

std::vector<std::string> PlatformBroadcastDestinations() {
  std::set<std::string> destinations = {"255.255.255.255", "127.0.0.1"};
  forEachIPv4([&](const in_addr& addr, int prefix) {
    // The prefixes that pass, 1 to 30, also keep the shift below between 2 and 31, under the width
    // of the type.
    if (prefix <= 0 || prefix >= 31) return;  // no broadcast address of its own
    // For prefix 24 the shift is 8, giving 0xFFFFFF00; htonl puts it in the same byte order as
    // s_addr.
    uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
    in_addr directed{};
    directed.s_addr = addr.s_addr | ~mask;
    destinations.insert(dottedIPv4(directed));
  });
  return {destinations.begin(), destinations.end()};
}

}  // namespace velto::discovery
