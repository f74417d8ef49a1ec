/*
 * Tests the account rules with a table of configurations and notices, then the edit of the device
 * book with one known and one new device. LoggedIn builds a configuration that agrees with a
 * connection registered as "token-1" at kAddress, and Notice builds the message; the table varies
 * these against each other. Everything runs on values, so no connection or server is needed.
 */
#include "internal/discovery/signal/signal_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::discovery {
namespace {

constexpr char kAddress[] = "wss://rv.example:19386/ws";

ConfigData LoggedIn() {
  ConfigData data;
  data.authToken = "token-1";
  data.userId = "u1";
  data.signalServer = kAddress;
  return data;
}

protocol::SignalMessage Notice(std::string deviceId, std::string owner, std::string user) {
  protocol::SignalMessage notice;
  notice.Type = std::string(protocol::kSignalDeviceOnline);
  notice.DeviceID = std::move(deviceId);
  notice.DeviceName = "laptop";
  notice.OwnerUserID = std::move(owner);
  notice.UserID = std::move(user);
  return notice;
}

TEST(SignalRules, AccountMessagesAreTakenOnlyFromTheConnectionOfTheAccount) {
  // The user ID and address stay in place, so a refusal can only come from the emptied token.
  ConfigData loggedOut = LoggedIn();
  loggedOut.authToken.clear();
  // The rules are called with kAddress as the address in use, so here the token still matches and
  // only the address differs.
  ConfigData moved = LoggedIn();
  moved.signalServer = "wss://elsewhere.example/ws";

  const struct {
    std::string name;
    ConfigData configured;
    std::string registeredToken;
    protocol::SignalMessage notice;
    bool online;  // the notice applies
    bool book;    // a push with the notice's userId applies
  } cases[] = {
      {"owner is the user", LoggedIn(), "token-1", Notice("111222333", "u1", ""), true, true},
      {"no owner named", LoggedIn(), "token-1", Notice("111222333", "", ""), true, true},
      {"owner from userId", LoggedIn(), "token-1", Notice("111222333", "", "u1"), true, true},
      {"another account's device", LoggedIn(), "token-1", Notice("111222333", "u2", ""), false,
       true},
      {"another account by userId", LoggedIn(), "token-1", Notice("111222333", "", "u2"), false,
       false},
      // ownerUserId decides over userId when both are named.
      {"owner decides", LoggedIn(), "token-1", Notice("111222333", "u1", "u2"), true, false},
      {"no device named", LoggedIn(), "token-1", Notice("", "u1", ""), false, true},
      {"logged out since registering", loggedOut, "token-1", Notice("111222333", "u1", ""), false,
       false},
      {"anonymous registration", loggedOut, "", Notice("111222333", "", ""), false, false},
      {"token changed, not yet registered", LoggedIn(), "token-0", Notice("111222333", "u1", ""),
       false, false},
      {"address changed", moved, "token-1", Notice("111222333", "u1", ""), false, false},
  };
  // Both rules run on every row because they read the owner differently. With ownerUserId "u2" and
  // no userId, the notice is refused, while the push counts as unnamed and passes.
  for (const auto& c : cases) {
    EXPECT_EQ(deviceOnlineApplies(c.configured, c.registeredToken, kAddress, c.notice), c.online)
        << c.name;
    protocol::SignalMessage push;
    push.Type = std::string(protocol::kSignalAccountDevices);
    // Only userId is carried over, so a row without a device ID can still expect the book to be
    // taken.
    push.UserID = c.notice.UserID;
    EXPECT_EQ(deviceBookApplies(c.configured, c.registeredToken, kAddress, push), c.book) << c.name;
  }
}

TEST(SignalRules, AnOnlineDeviceJoinsTheAccountsGroupKeepingWhatTheBookKnows) {
  ConfigData data = LoggedIn();
  // The remark and mode differ from what a new entry would get ("laptop" and "signal"), so a
  // rebuilt entry could not pass for a kept one.
  SavedDevice known;
  known.deviceId = "111222333";
  known.remark = "my remark";
  known.address = "10.0.0.5";
  known.groupId = "work";
  known.mode = "direct";
  known.pinned = true;
  data.devices = {known};

  // The first notice finds the stored ID and leaves the count at one; the second matches nothing
  // and raises it to two.
  markDeviceOnline(data, Notice("111222333", "u1", ""));
  markDeviceOnline(data, Notice("444555666", "u1", ""));

  ASSERT_EQ(data.devices.size(), 2u);
  const SavedDevice& kept = data.devices[0];
  EXPECT_EQ(kept.remark, "my remark");
  EXPECT_EQ(kept.address, "10.0.0.5");
  EXPECT_EQ(kept.mode, "direct");
  EXPECT_TRUE(kept.pinned);
  // The group is not kept: "work" gives way to the default group.
  EXPECT_EQ(kept.groupId, "my-devices");
  EXPECT_TRUE(kept.online);
  EXPECT_TRUE(kept.sameAccount);

  const SavedDevice& added = data.devices[1];
  EXPECT_EQ(added.deviceId, "444555666");
  EXPECT_EQ(added.remark, "laptop");
  EXPECT_EQ(added.mode, "signal");
  EXPECT_EQ(added.groupId, "my-devices");
  EXPECT_TRUE(added.online);
  EXPECT_TRUE(added.sameAccount);
}

}  // namespace
}  // namespace velto::discovery
