/*
 * Tests the path from typed text to a dialled session without a network. The first tests feed
 * tables of inputs to the parsing, PIN and recording functions. The dial tests build a DialRequest
 * with Request, run Dial against a FakeConnector, and compare both the outcome and the exact list
 * of calls, because the order of LAN, direct and rendezvous attempts is part of the behaviour.
 */
#include "internal/winui/connect_flow.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/rtc/controller/signaling_http.h"

namespace velto::winui {
namespace {

TEST(NormalizeDirectTargetTest, AcceptsAndRewritesAddresses) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Covers each rewrite: the default port is added where none is given, a bare IPv6 address gains
  // brackets, a lone trailing slash goes, and the scheme ends up in lower case while the host
  // keeps its case. A port that was typed is kept, and an encoded zone stays as written.
  const Case cases[] = {
      {"192.168.1.20", "http://192.168.1.20:19384"},
      {"fe80::1", "http://[fe80::1]:19384"},
      {"https://host", "https://host:19384"},
      {"http://host:8080/", "http://host:8080"},
      {"12345678", "http://12345678:19384"},
      {"desk.local", "http://desk.local:19384"},
      {"desk.local:9000", "http://desk.local:9000"},
      {"HTTP://Host:1", "http://Host:1"},
      {"http://[::1]:65535", "http://[::1]:65535"},
      {"http://[fe80::1%25eth0]", "http://[fe80::1%25eth0]:19384"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = normalizeDirectTarget(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(NormalizeDirectTargetTest, RefusesWhatIsNoHostAddress) {
  EXPECT_EQ(normalizeDirectTarget("").error().Message(), kEnterTarget);
  for (const char* text :
       {"http://host:0", "http://host:65536", "http://host/api", "http://host?", "http://host/?a=1",
        "http://user@host", "ftp://host", "http://host#top", "http://host:", "http://[host]",
        "http://fe80::1", "http://host:99999999999", "http://:80", "ws://host:19384",
        "http://[zz::1]"}) {
    base::Result<std::string> got = normalizeDirectTarget(text);
    // ASSERT stops the test here, since the next line reads the error, which only a failed result
    // has.
    ASSERT_FALSE(got.ok()) << text << " gave " << *got;
    EXPECT_EQ(got.error().Message(), kInvalidDirectTarget) << text;
  }
}

TEST(ConnectTargetTest, NineDigitsAreADeviceIDEvenWithSpaces) {
  struct Case {
    const char* text;
    bool deviceID;
    const char* address;
  };
  // Eight or ten digits are not a device ID, so they fall through to the address rules and come
  // back as host names with the default port.
  const Case cases[] = {
      {"123 456 789", true, "123456789"},
      {"123456789", true, "123456789"},
      {"12345678", false, "http://12345678:19384"},
      {"1234567890", false, "http://1234567890:19384"},
      {"10.0.0.2", false, "http://10.0.0.2:19384"},
  };
  for (const Case& c : cases) {
    base::Result<ConnectTarget> got = ParseConnectTarget(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got->deviceID, c.deviceID) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
  }
}

TEST(ConnectTargetTest, PINsAreSixASCIIDigits) {
  struct Case {
    const char* pin;
    bool valid;
  };
  // The full-width digits look like six characters but take three bytes each in UTF-8, so the size
  // is 18 and the PIN is refused.
  const Case cases[] = {{"123456", true},        {"000000", true},  {"12345", false},
                        {"1234567", false},      {"12345a", false}, {"", false},
                        {"１２３４５６", false}, {"12 456", false}};
  for (const Case& c : cases) EXPECT_EQ(ValidPIN(c.pin), c.valid) << c.pin;
}

TEST(ConnectTargetTest, AnEmptyPINTakesTheSavedOneOnlyWhileHistoryIsKept) {
  discovery::ConfigData data;
  data.savedTargetPINs["123456789"] = "654321";
  // The typed PIN wins even though another is saved for the same key.
  EXPECT_EQ(AttemptPIN(data, "111111", "123456789"), "111111");
  // This relies on saveHistoryPIN being on in a fresh ConfigData; the last check turns it off and
  // the same saved PIN is no longer used.
  EXPECT_EQ(AttemptPIN(data, "", "123456789"), "654321");
  EXPECT_EQ(AttemptPIN(data, "", "987654321"), "");
  data.saveHistoryPIN = false;
  EXPECT_EQ(AttemptPIN(data, "", "123456789"), "");
}

TEST(ConnectTargetTest, RecordedDeviceKeepsTheModeOfWhatWasTyped) {
  protocol::HelloMessage hello;
  hello.DeviceID = "123456789";
  hello.UserID = "u1";
  discovery::SavedDevice byID = RecordedDevice({true, "123456789"}, hello, "u1");
  EXPECT_EQ(byID.mode, "signal");
  EXPECT_EQ(byID.deviceId, "123456789");
  EXPECT_TRUE(byID.sameAccount);

  // A hello with no device ID makes the record use the typed address as its ID as well.
  protocol::HelloMessage anonymous;
  discovery::SavedDevice byAddress =
      RecordedDevice({false, "http://10.0.0.2:19384"}, anonymous, "");
  EXPECT_EQ(byAddress.mode, "direct");
  EXPECT_EQ(byAddress.deviceId, "http://10.0.0.2:19384");
  EXPECT_EQ(byAddress.address, "http://10.0.0.2:19384");
  // No user on either side is not the same account.
  EXPECT_FALSE(byAddress.sameAccount);
}

// The least a successful dial can return. The tests only check that a session is present, so
// ForTab may give null.
struct NoSession final : DialedSession {
  std::unique_ptr<RemoteSession> ForTab() override { return nullptr; }
  base::Error Close() override { return {}; }
  base::DoneSignal& Closed() override { return closed; }
  base::DoneSignal closed;
};

// Records every call and answers from its settings.
struct FakeConnector final : Connector {
  std::optional<LANEndpoint> FindLANHost(const base::Context&, std::string_view deviceID,
                                         std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu);
    // The limit is written into the entry in milliseconds, so the tests also pin the 160 of
    // kLANLookup.
    calls.push_back("lan " + std::string(deviceID) + " " + std::to_string(limit.count()));
    return lanHost;
  }
  base::Result<std::shared_ptr<DialedSession>> ConnectDirect(const base::Context&,
                                                             std::string_view address,
                                                             std::string_view pin,
                                                             rtc::ControllerCallbacks callbacks,
                                                             const ControllerIdentity&) override {
    std::lock_guard lock(mu);
    calls.push_back("direct " + std::string(address) + " " + std::string(pin) +
                    (callbacks.OnStateChange ? " +state" : " -state"));
    // A default-constructed Error counts as no error, so both connect calls succeed unless a test
    // sets one.
    if (directError) return directError;
    return std::shared_ptr<DialedSession>(std::make_shared<NoSession>());
  }
  base::Result<std::shared_ptr<DialedSession>> ConnectSignal(const base::Context&,
                                                             std::string_view server,
                                                             std::string_view deviceID,
                                                             std::string_view pin,
                                                             rtc::ControllerCallbacks callbacks,
                                                             const ControllerIdentity&) override {
    std::lock_guard lock(mu);
    calls.push_back("signal " + std::string(server) + " " + std::string(deviceID) + " " +
                    std::string(pin) + (callbacks.OnStateChange ? " +state" : " -state"));
    if (signalError) return signalError;
    return std::shared_ptr<DialedSession>(std::make_shared<NoSession>());
  }

  // Guards calls while the connector methods append to it; the tests read it after Dial has
  // returned.
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<LANEndpoint> lanHost;
  base::Error directError;
  base::Error signalError;
};

// Fills in a complete request around the target. The server has a default, and passing an empty
// string stands for none configured.
DialRequest Request(ConnectTarget target, std::string signalServer = "ws://rv:1/ws") {
  DialRequest request;
  request.target = std::move(target);
  request.pin = "123456";
  request.signalServer = std::move(signalServer);
  // Read from request.target, because the target parameter has already been moved from.
  request.key = request.target.address;
  request.identity.deviceID = "111111111";
  // The callback does nothing, but it must be set: an empty one would show as -state on every path
  // and hide whether Dial removed it.
  request.callbacks.OnStateChange = [](rtc::PeerConnectionState) {};
  return request;
}

TEST(DialTest, ADeviceIDOnTheLANIsDialledDirectlyWithoutTheStateCallback) {
  FakeConnector net;
  net.lanHost = LANEndpoint{"10.0.0.7", 19384};
  DialOutcome out = Dial(net, base::Context(), Request({true, "222222222"}), nullptr);
  ASSERT_TRUE(out.session);
  EXPECT_TRUE(out.lan);
  // The list ends after the direct call, which shows that a LAN success does not go on to the
  // rendezvous server. The plain address gains its scheme and port on the way.
  EXPECT_EQ(net.calls, (std::vector<std::string>{"lan 222222222 160",
                                                 "direct http://10.0.0.7:19384 123456 -state"}));
}

TEST(DialTest, ADeviceIDMissingOnTheLANGoesToTheRendezvousServer) {
  FakeConnector net;
  DialOutcome out = Dial(net, base::Context(), Request({true, "222222222"}), nullptr);
  ASSERT_TRUE(out.session);
  EXPECT_FALSE(out.lan);
  EXPECT_EQ(net.calls, (std::vector<std::string>{"lan 222222222 160",
                                                 "signal ws://rv:1/ws 222222222 123456 +state"}));
}

TEST(DialTest, ThisMachinesOwnIDIsNeverLookedForOnTheLAN) {
  FakeConnector net;
  // A LAN host is on offer here, so the missing lan entry proves that the lookup was skipped and
  // did not merely find nothing.
  net.lanHost = LANEndpoint{"10.0.0.7", 19384};
  Dial(net, base::Context(), Request({true, "111111111"}), nullptr);
  EXPECT_EQ(net.calls, (std::vector<std::string>{"signal ws://rv:1/ws 111111111 123456 +state"}));
}

TEST(DialTest, WithoutARendezvousServerTheLANsErrorOrTheHintIsReported) {
  FakeConnector net;
  // With no LAN host and no server there is nothing to dial, so the hint is the only error left to
  // report.
  DialOutcome out = Dial(net, base::Context(), Request({true, "222222222"}, ""), nullptr);
  EXPECT_FALSE(out.session);
  EXPECT_EQ(out.err.Message(), kNeedSignalServer);

  net.lanHost = LANEndpoint{"10.0.0.7", 19384};
  // The host is now found but refuses, and its own message must replace the hint.
  net.directError = base::Error::New("busy host");
  out = Dial(net, base::Context(), Request({true, "222222222"}, ""), nullptr);
  EXPECT_EQ(out.err.Message(), "busy host");
}

TEST(DialTest, ARejectedPINIsForgottenOnlyWhenTheHostOrServerSaidSo) {
  struct Case {
    const char* name;
    ConnectTarget target;
    bool lanHost;
    bool directRejects;
    bool signalRejects;
    bool forgotten;
  };
  // The third case separates the two rejections: the LAN host refuses the PIN, the server accepts
  // it, and the saved PIN stays.
  const Case cases[] = {
      {"address rejected", {false, "http://10.0.0.2:19384"}, false, true, false, true},
      {"server rejected", {true, "222222222"}, false, false, true, true},
      {"LAN host rejected, server accepted", {true, "222222222"}, true, true, false, false},
      {"accepted", {false, "http://10.0.0.2:19384"}, false, false, false, false},
  };
  for (const Case& c : cases) {
    FakeConnector net;
    if (c.lanHost) net.lanHost = LANEndpoint{"10.0.0.7", 19384};
    // Built as a 403 signalling error so that IsPINRejected recognises it; a plain error, like the
    // busy host above, would not do for this test.
    const base::Error rejected = rtc::MakeSignalingError(403, "连接密码错误");
    if (c.directRejects) net.directError = rejected;
    if (c.signalRejects) net.signalError = rejected;
    std::vector<std::string> forgotten;
    Dial(net, base::Context(), Request(c.target),
         [&](const std::string& key) { forgotten.push_back(key); });
    EXPECT_EQ(forgotten.size(), c.forgotten ? 1u : 0u) << c.name;
    // Request uses the target's address as the key, so that is what the callback must receive.
    if (c.forgotten) EXPECT_EQ(forgotten[0], c.target.address) << c.name;
  }
}

}  // namespace
}  // namespace velto::winui
