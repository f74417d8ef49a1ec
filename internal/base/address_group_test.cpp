#include "internal/base/address_group.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

TEST(AddressGroupTest, IPv4ByAddressIPv6ByNetwork) {
  const struct {
    std::string_view ip;
    std::string_view group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1"},
      // IPv4 clients of a dual-stack socket.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:207", "192.0.2.7"},
      // Every address of a /64 is one group, whatever its lower half.
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:0DB8:0001:0002:ffff::", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"::", "::/64"},
      // Link-local networks are told apart by their link.
      {"fe80::1234%7", "fe80::%7/64"},
      // Not addresses.
      {"", ""},
      {"192.0.2", ""},
      {"192.0.2.256", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"[::1]", ""},
      {"12345::", ""},
      {"example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressGroup(c.ip), c.group) << c.ip;
}

}  // namespace
}  // namespace velto::base
