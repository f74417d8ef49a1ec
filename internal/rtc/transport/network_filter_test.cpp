/*
 * Checks the interface rule first against hand-made lists and then through the filter built from
 * the machine's real interfaces. The hand-made cases separate the two ways a name is refused: by a
 * tunnel word, which needs no list, and by its entry or absence in a list.
 */
#include "internal/rtc/transport/network_filter.h"

#include <gtest/gtest.h>

namespace velto::rtc {
namespace {

TEST(InterfaceAllowedTest, TunnelNamesAreExcludedWhateverTheirState) {
  // Every entry is up and not loopback, so only the name can cause the refusal.
  InterfaceList list = std::map<std::string, InterfaceState>{
      {"WinTun-Adapter", {true, false}}, {"CLASH0", {true, false}}, {"Mihomo", {true, false}},
      {"sing-box-tun", {true, false}},   {"utun3", {true, false}},
  };
  for (const auto& [name, state] : *list) {
    EXPECT_FALSE(interfaceAllowed(name, list)) << name;
    EXPECT_FALSE(interfaceAllowed(name, std::nullopt)) << name << " with no list";
  }
  EXPECT_FALSE(interfaceAllowed("my-wInTuN", std::nullopt));
}

TEST(InterfaceAllowedTest, ListedRunningNonLoopbackOnly) {
  InterfaceList list = std::map<std::string, InterfaceState>{
      {"eth0", {true, false}},
      {"wlan0", {false, false}},
      {"lo", {true, true}},
  };
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"eth0", true},  {"wlan0", false},  // down
      {"lo", false},                      // loopback
      {"eth1", false},                    // not in the list
      {"ETH0", false},                    // names are matched exactly
  };
  for (const Case& c : cases) EXPECT_EQ(interfaceAllowed(c.name, list), c.want) << c.name;
}

TEST(InterfaceAllowedTest, UnreadableListAllowsEveryOtherName) {
  for (const char* name : {"eth0", "lo", "anything"}) {
    // Even lo passes here, because the loopback flag is known only from a list.
    EXPECT_TRUE(interfaceAllowed(name, std::nullopt)) << name;
  }
}

TEST(SystemNetworkFilterTest, ReadsThisMachinesInterfaces) {
  // Needs a machine whose loopback interface is called lo.
  auto interfaces = ReadInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().Message();
  ASSERT_TRUE(interfaces->count("lo"));
  EXPECT_TRUE(interfaces->at("lo").loopback);

  NetworkFilter filter = SystemNetworkFilter();
  EXPECT_FALSE(filter.interfaceAllowed("lo"));
  // Refused only because the filter's own read succeeded; without a list this name would be
  // allowed.
  EXPECT_FALSE(filter.interfaceAllowed("no-such-interface-here"));
  EXPECT_FALSE(filter.addressAllowed(ParseIPAddress("127.0.0.1")));
  EXPECT_TRUE(filter.addressAllowed(ParseIPAddress("192.168.1.10")));
}

}  // namespace
}  // namespace velto::rtc
