/*
 * Checks the address filter and the parser through their public functions. The filter cases go
 * through ParseIPAddress first, so they depend on both. Many sit just inside or outside a refused
 * range, which pins its edges.
 */
#include "internal/rtc/transport/ip_address.h"

#include <gtest/gtest.h>

namespace velto::rtc {
namespace {

TEST(UsableICEIPTest, FiltersAddresses) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", false},
      {"127.8.9.10", false},
      {"0.0.0.0", false},
      {"169.254.1.1", false},
      {"224.0.0.251", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"ff02::fb", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"::ffff:198.18.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"198.17.255.255", true},
      {"198.20.0.1", true},
      {"192.168.1.10", true},
      {"10.0.0.1", true},
      {"224.0.1.1", true},
      {"::ffff:192.168.1.10", true},
      {"2001:db8::1", true},
      {"2606:4700:4700::1111", true},
      {"fd00::1", true},
      {"fec0::1", true},
  };
  for (const Case& c : cases) {
    auto ip = ParseIPAddress(c.ip);
    // A failed parse must stop the test here: the filter refuses nullopt, so a row that expects
    // false would otherwise pass without its address being tested.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(usableICEIP(ip), c.want) << c.ip;
  }
  EXPECT_FALSE(usableICEIP(std::nullopt));
}

TEST(ParseIPAddressTest, ReadsBothFamiliesAndRefusesTheRest) {
  EXPECT_EQ(ParseIPAddress("1.2.3.4"), IPAddress::V4(1, 2, 3, 4));
  auto mapped = ParseIPAddress("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->v6);
  // The mapped form stays IPv6, with the ff ff marker in bytes 10 and 11 and the IPv4 octets in 12
  // to 15.
  EXPECT_EQ(mapped->bytes[10], 0xff);
  EXPECT_EQ(mapped->bytes[15], 4);
  auto full = ParseIPAddress("2001:db8:0:0:0:0:0:1");
  // Upper-case digits and "::" must yield the same bytes as the full spelling.
  auto compressed = ParseIPAddress("2001:DB8::1");
  ASSERT_TRUE(full && compressed);
  EXPECT_EQ(*full, *compressed);
  auto tail = ParseIPAddress("1::");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes[1], 1);

  // Covers wrong part counts, oversized or signed octets, leading zeros, a repeated gap, and
  // brackets or zones.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", "a.b.c.d",
                          "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "[::1]", "fe80::1%eth0",
                          "1:2:3:4:5:6:7", ":::", "host.example"}) {
    EXPECT_FALSE(ParseIPAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace velto::rtc
