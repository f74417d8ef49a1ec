/*
 * Parses textual IP addresses into bytes and decides which of them gathering may use.
 * ParseIPAddress sends text with a colon to the IPv6 parser and the rest to the IPv4 one; the IPv6
 * parser splits at "::" and calls the IPv4 parser for a dotted tail. usableICEIP first reduces
 * IPv4-mapped addresses to IPv4, so both spellings of an address meet the same rules, and then
 * tests the remaining IPv6 ranges.
 */
#include "internal/rtc/transport/ip_address.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace velto::rtc {

// Bytes 4 to 15 stay zero, which the defaulted comparison relies on, as it compares all sixteen.
IPAddress IPAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

namespace {

// Four decimal octets without leading "+" or empty parts. Leading zeros are
// refused, as inet_pton does, since some readers take them as octal.
bool parseV4(std::string_view text, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    // The last part takes all remaining text, so an extra octet ends up in it: for "1.2.3.4.5" it
    // is "4.5", where from_chars stops at the dot and the end check refuses it.
    size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return false;
    std::string_view part = text.substr(0, end);
    if (part.size() > 1 && part[0] == '0') return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size() || value > 255) return false;
    out[i] = static_cast<uint8_t>(value);
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return text.empty();
}

bool parseHexGroup(std::string_view part, uint16_t& out) {
  if (part.empty() || part.size() > 4) return false;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
  if (ec != std::errc() || ptr != part.data() + part.size()) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// Groups of one side of "::" (or of a full address): hexadecimal groups,
// the last of which may be an embedded IPv4 address worth two groups.
bool parseGroups(std::string_view text, bool allowV4Tail, std::vector<uint16_t>& groups) {
  // An empty side is valid because "::" may stand at either end, as in "::1" or "1::".
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    std::string_view part =
        text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (colon == std::string_view::npos && allowV4Tail && part.find('.') != part.npos) {
      uint8_t v4[4];
      if (!parseV4(part, v4)) return false;
      groups.push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    uint16_t group = 0;
    if (!parseHexGroup(part, group)) return false;
    groups.push_back(group);
    if (colon == std::string_view::npos) return true;
    // After a trailing colon the next part is empty, which parseHexGroup refuses.
    start = colon + 1;
  }
}

std::optional<IPAddress> parseV6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  size_t gap = text.find("::");
  if (gap != std::string_view::npos) {
    // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    // No IPv4 tail is allowed before the gap, since the dotted form may only end the address.
    if (!parseGroups(text.substr(0, gap), false, head)) return std::nullopt;
    if (!parseGroups(text.substr(gap + 2), true, tail)) return std::nullopt;
    // The gap must stand for at least one zero group, so at most seven may be written out.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parseGroups(text, true, head) || head.size() != 8) return std::nullopt;
  }
  IPAddress ip;
  ip.v6 = true;
  for (size_t i = 0; i < head.size(); ++i) {
    ip.bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  // The tail is aligned to the end and the bytes between stay zero. For "2001:db8::1" the offset
  // is 7, so the last group fills bytes 14 and 15.
  size_t offset = 8 - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    ip.bytes[2 * (offset + i)] = static_cast<uint8_t>(tail[i] >> 8);
    ip.bytes[2 * (offset + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  return ip;
}

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<IPAddress> mappedV4(const IPAddress& ip) {
  // A plain IPv4 address is returned as it is, so the caller needs one check for both forms.
  if (!ip.v6) return ip;
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return std::nullopt;
  }
  if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return std::nullopt;
  return IPAddress::V4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

bool usableV4(const uint8_t* b) {
  if (b[0] == 127) return false;                                       // loopback
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
  if (b[0] == 169 && b[1] == 254) return false;                        // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;             // link-local multicast
  if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;         // proxy fake range
  return true;
}

}  // namespace

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  uint8_t v4[4];
  if (!parseV4(text, v4)) return std::nullopt;
  return IPAddress::V4(v4[0], v4[1], v4[2], v4[3]);
}

bool usableICEIP(const std::optional<IPAddress>& ip) {
  if (!ip) return false;
  // Plain and mapped IPv4 are decided here; the tests below see only other IPv6 addresses.
  if (auto v4 = mappedV4(*ip)) return usableV4(v4->bytes.data());
  const auto& b = ip->bytes;
  bool allZero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  if (allZero) return false;  // ::
  bool loopback =
      std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  if (loopback) return false;                               // ::1
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  // Only the low four bits of the second byte are compared, so ff12::1 is refused as well as
  // ff02::fb.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return false;  // ff02::/16 link-local multicast
  return true;
}

}  // namespace velto::rtc
