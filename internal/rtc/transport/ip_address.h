// IP addresses as the ICE address filter sees them, independent of any
// socket or WebRTC header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::rtc {

struct IPAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes; IPv6 all sixteen, in network order.
  std::array<uint8_t, 16> bytes{};

  static IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Parses dotted IPv4 or textual IPv6 ("::ffff:1.2.3.4" included); nullopt
// for anything else, including a zone suffix or surrounding brackets.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// Whether gathering may use the address: refuses a missing address,
// loopback, unspecified, link-local unicast and multicast, and the
// 198.18.0.0/15 range that proxy tools hand out as fake addresses (also in
// IPv4-mapped IPv6 form).
bool usableICEIP(const std::optional<IPAddress>& ip);

}  // namespace velto::rtc
