// The unit in which the program counts what a network peer may do: one
// machine, as far as its address tells.
#pragma once

#include <string>
#include <string_view>

namespace velto::base {

// An IPv4 address as it is; an IPv6 address as its /64 network
// ("2001:db8:1:2::/64"), since a machine forms addresses of its own at will
// inside its /64; an IPv4-mapped IPv6 address as the IPv4 address. A zone
// stays with a link-local network ("fe80::%2/64"): those prefixes are the
// same on every link. Empty for text that is not an IP address.
std::string AddressGroup(std::string_view ip);

}  // namespace velto::base
