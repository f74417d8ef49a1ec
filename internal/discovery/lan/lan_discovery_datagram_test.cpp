/*
 * Checks the probe and reply rules on plain strings, without a socket. Tables of accepted and
 * refused datagrams sit on both sides of each limit, and one round of encoding pins the exact JSON
 * a responder sends.
 */
#include "internal/discovery/lan/lan_discovery_datagram.h"

#include <gtest/gtest.h>

namespace velto::discovery {
namespace {

TEST(LANProbe, AcceptsOnlyTheMagicObjectBelowTheBuffer) {
  // JSON allows trailing spaces, so both padded probes are well formed and differ only in length:
  // 511 bytes is below the buffer, 512 fills it.
  std::string paddedOk = std::string(kLANProbe) + std::string(511 - kLANProbe.size(), ' ');
  std::string paddedFull = std::string(kLANProbe) + std::string(512 - kLANProbe.size(), ' ');
  struct Case {
    std::string datagram;
    bool probe;
  } cases[] = {
      {std::string(kLANProbe), true},
      {paddedOk, true},
      {paddedFull, false},
      {R"({"magic":"VELTO_HOST"})", false},
      {R"({"magic":"VELTO_DISCOVER "})", false},
      {R"({"magic":5})", false},
      {R"(["VELTO_DISCOVER"])", false},
      {R"({"magic":"VELTO_DISCOVER")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLANProbe(c.datagram), c.probe) << c.datagram.substr(0, 40);
  }
}

TEST(LANReply, ForcesMagicClearsAddressAndDefaultsVersion) {
  LANHost info{"WRONG", "123456789", "box", 19384, 2, "", "10.0.0.9"};
  // The expected version is kVersion, filled in because info leaves it empty, so this literal has
  // to change together with that constant.
  EXPECT_EQ(EncodeLANHost(MakeLANReply(info)),
            R"({"magic":"VELTO_HOST","deviceId":"123456789","hostname":"box","port":19384,)"
            R"("monitors":2,"version":"2.0.1"})");
  info.version = "3.0.0";
  EXPECT_EQ(MakeLANReply(info).version, "3.0.0");
}

TEST(LANReply, ParsesQualifyingRepliesAndTakesTheSenderAddress) {
  // Carries an address of its own, which must lose to the sender passed in.
  std::string valid =
      R"({"magic":"VELTO_HOST","deviceId":"123456789","hostname":"box","port":19384,)"
      R"("monitors":2,"version":"2.0.1","address":"6.6.6.6"})";
  std::optional<LANHost> host = ParseLANReply(valid, "192.0.2.7");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, (LANHost{"VELTO_HOST", "123456789", "box", 19384, 2, "2.0.1", "192.0.2.7"}));

  // The port goes in as raw text, so a row can supply a quoted string or a negative number. Host
  // name, monitors and version are left out, so the accepted rows also show that a reply may lack
  // them.
  auto reply = [](std::string_view deviceId, std::string_view port) {
    return std::string(R"({"magic":"VELTO_HOST","deviceId":")") + std::string(deviceId) +
           R"(","port":)" + std::string(port) + "}";
  };
  struct Case {
    std::string datagram;
    bool accepted;
  } cases[] = {
      {reply("123456789", "1"), true},
      {reply("123456789", "65535"), true},
      {reply("12345678", "19384"), false},
      {reply("1234567890", "19384"), false},
      {reply("12345678x", "19384"), false},
      {reply("123456789", "0"), false},
      {reply("123456789", "65536"), false},
      {reply("123456789", "-1"), false},
      {reply("123456789", "\"19384\""), false},
      {R"({"magic":"VELTO_DISCOVER","deviceId":"123456789","port":1})", false},
      {"not json", false},
      {reply("123456789", "1") + std::string(2048, ' '), false},
  };
  for (const Case& c : cases) {
    // The sender is the same for all rows, as acceptance depends on the datagram alone.
    EXPECT_EQ(ParseLANReply(c.datagram, "127.0.0.1").has_value(), c.accepted)
        << c.datagram.substr(0, 80);
  }
}

}  // namespace
}  // namespace velto::discovery
