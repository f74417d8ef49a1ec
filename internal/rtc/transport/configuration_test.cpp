/*
 * Checks how settings become ICE servers, how a rendezvous server's host and credential combine
 * with the build's, and how connection options are applied. Most cases pass made-up settings
 * directly, so they do not depend on what the build was given. The exceptions are the test that
 * swaps the process-wide settings and the one that compares default options with the default
 * configuration.
 */
#include "internal/rtc/transport/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/rtc/transport/options.h"

namespace velto::rtc {
namespace {

using ::testing::ElementsAre;

// The values are given in field order: two STUN hosts, the rendezvous host, then user name and
// credential. The rendezvous host appears in both entries, last in the STUN one and alone in the
// TURN one.
TEST(ConfigurationTest, DefaultServersInOrder) {
  Configuration config = ConfigurationFrom(
      {"stun1.example.net", "stun2.example.net", "rv.example.net", "user", "secret"});
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(config.iceServers.size(), 2u);
  EXPECT_THAT(config.iceServers[0].urls,
              ElementsAre("stun:stun1.example.net:3478", "stun:stun2.example.net:3478",
                          "stun:rv.example.net:3478"));
  EXPECT_EQ(config.iceServers[0].username, "");
  EXPECT_THAT(config.iceServers[1].urls, ElementsAre("turn:rv.example.net:3478?transport=udp",
                                                     "turn:rv.example.net:3478?transport=tcp"));
  EXPECT_EQ(config.iceServers[1].username, "user");
  EXPECT_EQ(config.iceServers[1].credential, "secret");
}

TEST(ConfigurationTest, UnsetSettingsLeaveEntriesOut) {
  // Without a credential the TURN entry would make the library refuse the
  // whole configuration.
  Configuration config = ConfigurationFrom({"", "stun2.example.net", "rv.example.net", "user", ""});
  ASSERT_EQ(config.iceServers.size(), 1u);
  EXPECT_THAT(config.iceServers[0].urls,
              ElementsAre("stun:stun2.example.net:3478", "stun:rv.example.net:3478"));
  // With no host at all even the STUN entry is left out, rather than added with an empty URL list.
  EXPECT_TRUE(ConfigurationFrom({}).iceServers.empty());
}

TEST(ConfigurationTest, RuntimeSettingsReplaceTheBuilds) {
  ICESettings built = BuildICESettings();
  SetICESettings({"s1.example.net", "", "rv.example.net", "u", "p"});
  Configuration config = DefaultConfiguration();
  // Put back before the assertions, since a failing ASSERT_EQ leaves the test at once and would
  // leak these settings into later tests. config is already a separate value and keeps what it was
  // built from.
  SetICESettings(built);
  // The empty second STUN host only shortens the first entry's URL list, so there are still two
  // entries.
  ASSERT_EQ(config.iceServers.size(), 2u);
  EXPECT_EQ(config.iceServers[1].credential, "p");
}

TEST(ConfigurationTest, TheBuildsTURNCredentialStaysWithTheBuildsRendezvousHost) {
  const ICESettings built{"s1.example.net", "", "rv.example.net", "build-user", "build-pass"};
  struct Case {
    const char* name;
    std::string host, username, credential;
    ICESettings want;
  };
  // Each case gives the host, user name and credential received, then the settings expected. The
  // build's pair survives only where the host is its own or empty and no full credential came. The
  // half-credential case uses another host, so both fields must come back empty rather than mixed
  // with the build's.
  const Case cases[] = {
      {"the build's host keeps its credential", "rv.example.net", "", "", built},
      {"another host gets no credential of the build's",
       "self.example.org",
       "",
       "",
       {"s1.example.net", "", "self.example.org", "", ""}},
      {"another host uses the credential it handed out",
       "self.example.org",
       "1700000000:velto",
       "c2VjcmV0",
       {"s1.example.net", "", "self.example.org", "1700000000:velto", "c2VjcmV0"}},
      {"an issued credential beats the build's on the build's host",
       "rv.example.net",
       "1700000000:velto",
       "c2VjcmV0",
       {"s1.example.net", "", "rv.example.net", "1700000000:velto", "c2VjcmV0"}},
      {"no rendezvous server configured keeps the build's", "", "", "", built},
      {"half a credential is none",
       "self.example.org",
       "1700000000:velto",
       "",
       {"s1.example.net", "", "self.example.org", "", ""}},
  };
  for (const Case& c : cases) {
    // Names the case in every failure message of the loop body.
    SCOPED_TRACE(c.name);
    ICESettings got = SettingsForRendezvous(built, c.host, c.username, c.credential);
    EXPECT_EQ(got.stunHost1, c.want.stunHost1);
    EXPECT_EQ(got.rendezvousHost, c.want.rendezvousHost);
    EXPECT_EQ(got.turnUsername, c.want.turnUsername);
    EXPECT_EQ(got.turnCredential, c.want.turnCredential);
  }
}

TEST(OptionsTest, DefaultsAndOptionsAppliedInOrder) {
  // The identity is given twice with other options between, to show that the later one replaces
  // all three of its fields and leaves the file and account callbacks in place.
  Option opts[] = {
      WithControllerIdentity("token-1", "123456789", "2.0.1"),
      WithFileDestination([] { return std::string("/tmp/in"); }),
      WithAccountIdentity([] { return std::string("acct"); }),
      WithControllerIdentity("token-2", "987654321", "2.0.2"),
  };
  options o = applyOptions(opts);
  EXPECT_EQ(o.gatherTimeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(o.api);
  EXPECT_FALSE(o.fileProgress);
  EXPECT_EQ(o.controllerToken, "token-2");
  EXPECT_EQ(o.controllerDeviceID, "987654321");
  EXPECT_EQ(o.appVersion, "2.0.2");
  // Both callbacks must be set before they are called below, so a missing one stops the test here.
  ASSERT_TRUE(o.fileDestination && o.accountIdentity);
  EXPECT_EQ(o.fileDestination(), "/tmp/in");
  EXPECT_EQ(o.accountIdentity(), "acct");

  options defaults = applyOptions({});
  EXPECT_EQ(defaults.controllerToken, "");
  EXPECT_FALSE(defaults.fileDestination);
  // Only the number of servers is compared, since their values depend on the build.
  EXPECT_EQ(defaults.configuration.iceServers.size(), DefaultConfiguration().iceServers.size());
}

}  // namespace
}  // namespace velto::rtc
