// Which network interfaces and addresses ICE gathering may use.
//
// Tunnel and proxy tools add virtual adapters and fake address ranges; a
// candidate on one of them looks usable but leads nowhere for the peer, so
// gathering is narrowed to real, running interfaces and usable addresses.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/rtc/transport/interfaces.h"
#include "internal/rtc/transport/ip_address.h"

namespace velto::rtc {

// Interface name → state. nullopt when the list could not be read.
using InterfaceList = std::optional<std::map<std::string, InterfaceState>>;

// The interface-name rule: names of virtual tunnel adapters ("wintun",
// "clash", "mihomo", "sing-box", "utun", any letter case) are always
// excluded; otherwise an unreadable list allows the name, and a readable one
// allows it only when it is listed, up and not loopback.
bool interfaceAllowed(std::string_view name, const InterfaceList& interfaces);

// The filters a network manager applies to what it reports.
struct NetworkFilter {
  std::function<bool(std::string_view interfaceName)> interfaceAllowed;
  std::function<bool(const std::optional<IPAddress>& ip)> addressAllowed;
};

// The program's filters: the interface rule over the list read now, and
// usableICEIP.
NetworkFilter SystemNetworkFilter();

}  // namespace velto::rtc
