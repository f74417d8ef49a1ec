// The signaling client against a rendezvous server played by the test: a
// TLS WebSocket server on loopback whose certificate comes from an
// authority the test makes, trusted through the extra-authority variable.
#include "internal/discovery/signal/signal_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/ed25519.h"
#include "internal/base/json.h"
#include "internal/discovery/config/config_test_env.h"
#include "internal/net/websocket/testing/test_ca.h"
#include "internal/net/websocket/testing/test_server.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/host_busy.h"
#include "internal/protocol/pin_hash.h"
#include "internal/rtc/host/peer_manager.h"
#include "internal/rtc/testing/fake_capturer.h"
#include "internal/rtc/testing/fake_injector.h"
#include "internal/rtc/testing/test_controller.h"
#include "internal/rtc/transport/api.h"
#include "internal/rtc/transport/configuration.h"
#include "internal/testutil/env.h"

#ifdef __linux__
#include <filesystem>
#include <fstream>
#endif

namespace velto::discovery {
namespace {

namespace json = base::json;
using base::Error;
using namespace std::chrono_literals;
using net::websocket::Connection;
using net::websocket::testing::TestServer;

// Generous bounds for a loaded machine; no test relies on them being short.
constexpr auto kPatience = 20s;
constexpr char kWrongPIN[] = "连接密码错误或已变更";
constexpr char kHostBusyText[] = "该设备正在被其他终端控制，请稍后再试";

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A session manager that answers "answer:" + the offer, or as told; it can
// hold offers until released.
class FakePeers : public OfferAcceptor {
 public:
  base::Result<std::string> AcceptOffer(const std::string& sdp) override {
    return AcceptAuthorizedOffer(sdp, true);
  }
  base::Result<std::string> AcceptAuthorizedOffer(const std::string& sdp, bool external) override {
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    --waiting;
    externals.push_back(external);
    if (refusal) return refusal;
    return "answer:" + sdp.substr(0, 16);
  }
  int ConnectedClients() override { return 0; }
  std::vector<HostMonitor> Monitors() override { return {}; }
  bool Busy() override { return busy; }

  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    changed.notify_all();
  }
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, [&] { return waiting >= count; });
  }
  std::vector<bool> Externals() {
    std::lock_guard lock(mu);
    return externals;
  }

  std::mutex mu;
  std::condition_variable changed;
  bool hold = false;
  int waiting = 0;
  std::atomic<bool> busy{false};
  Error refusal;
  std::vector<bool> externals;
};

// The server's side of one connection.
class Peer {
 public:
  explicit Peer(std::unique_ptr<Connection> connection) : connection(std::move(connection)) {}

  base::Result<std::string> Read() { return connection->Read(kPatience); }
  void Send(const std::string& text) { ASSERT_FALSE(connection->WriteText(text)); }
  void Send(const json::Value& message) { Send(json::Write(message)); }

  // The next message that is not a ping, as JSON; null when the connection
  // ends first.
  json::Value Next() {
    while (true) {
      base::Result<std::string> text = Read();
      if (!text.ok()) return json::Value();
      if (*text == protocol::kSignalPingText) continue;
      base::Result<json::Value> value = json::Parse(*text);
      return value.ok() ? *value : json::Value("unparsable: " + *text);
    }
  }

  // The next message other than a ping or a registration (which the
  // client sends again whenever the test changes what it carries).
  json::Value Reply() {
    while (true) {
      json::Value next = Next();
      if (!next.is_object() || next.value("type", "") != "register") return next;
    }
  }

  // The server pings and waits for the pong: every message sent before has
  // been handled by the client's reader, and none of them was answered.
  bool Sync() {
    Send(std::string(protocol::kSignalPingText));
    json::Value next = Reply();
    return next.is_object() && next.value("type", "") == "pong" && next.size() == 1;
  }

  // Reads until the connection ends; true when it does.
  bool Ends() {
    for (int i = 0; i < 1000; ++i) {
      if (!Read().ok()) return true;
    }
    return false;
  }

  void Close() { connection->Close(); }

 private:
  std::unique_ptr<Connection> connection;
};

json::Value Offer(const std::string& requestId, const std::string& sdp, const std::string& pinHash,
                  const std::string& controller = "987654321", bool sameAccount = false) {
  json::Value offer = {
      {"type", "offer"}, {"requestId", requestId}, {"sdp", sdp}, {"pinHash", pinHash}};
  if (!controller.empty()) offer["controllerDeviceId"] = controller;
  if (sameAccount) offer["sameAccount"] = true;
  return offer;
}

#ifdef __linux__
// The threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The memory mappings of this process; a thread that ended but was never
// joined keeps its stack mapped.
size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}
#endif

json::Value Challenge(const std::string& nonce) {
  return json::Value{{"type", "challenge"}, {"nonce", nonce}};
}

class SignalClientTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      testutil::SetEnv(name, std::nullopt);
    }
    auto certs = net::websocket::testing::MakeTestCertificates(root_ / "certs", {"127.0.0.1"});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
    testutil::SetEnv("VELTO_EXTRA_CA_FILE", certs_.caFile.string());
    auto loaded = LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
    // Never the built-in rendezvous server: tests stay on loopback.
    ASSERT_FALSE(config->SetSignalServer(""));
    peers = std::make_shared<FakePeers>();
    server = NewServer();
  }

  void TearDown() override {
    Stop();
    if (peers) peers->Release();
    server.reset();
    testutil::SetEnv("VELTO_EXTRA_CA_FILE", std::nullopt);
    ConfigFolderTest::TearDown();
  }

  std::unique_ptr<TestServer> NewServer(
      TestServer::Behaviour behaviour = TestServer::Behaviour::Serve) {
    TestServer::Options options;
    options.certFile = certs_.certFile.string();
    options.keyFile = certs_.keyFile.string();
    options.behaviour = behaviour;
    return std::make_unique<TestServer>(options);
  }

  void Start(SignalTiming timing = {}, std::string hostname = "test-host") {
    client = std::make_unique<SignalClient>(config, acceptor ? acceptor : peers, guard,
                                            std::move(hostname), timing);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancelRun = cancel;
    runEnded = std::make_shared<base::DoneSignal>();
    runner = std::thread([this, ctx = ctx, ended = runEnded] {
      client->Run(ctx);
      ended->Close();
    });
  }

  void Stop() {
    if (!runner.joinable()) return;
    cancelRun();
    if (peers) peers->Release();
    runner.join();
  }

  // Points the client at server and takes the connection with its first
  // registration.
  std::unique_ptr<Peer> Connect(TestServer& at, json::Value* registration = nullptr) {
    if (config->Snapshot().signalServer != at.URL()) {
      EXPECT_FALSE(config->SetSignalServer(at.URL()));
    }
    return Take(at, registration);
  }

  std::unique_ptr<Peer> Take(TestServer& at, json::Value* registration = nullptr) {
    std::unique_ptr<Connection> connection = at.Accept(kPatience);
    if (!connection) return nullptr;
    auto peer = std::make_unique<Peer>(std::move(connection));
    json::Value first = peer->Next();
    EXPECT_EQ(first.value("type", ""), "register") << first.dump();
    if (registration) *registration = first;
    return peer;
  }

  std::string PINHash() const { return protocol::HashPIN(config->PIN()); }

  net::websocket::testing::TestCertificates certs_;
  std::shared_ptr<Config> config;
  std::shared_ptr<FakePeers> peers;
  // Takes the place of peers when set.
  std::shared_ptr<OfferAcceptor> acceptor;
  std::shared_ptr<PINGuard> guard;
  std::unique_ptr<TestServer> server;
  std::unique_ptr<SignalClient> client;
  base::CancelFunc cancelRun;
  std::shared_ptr<base::DoneSignal> runEnded;
  std::thread runner;
};

TEST_F(SignalClientTest, RegistersInKeyOrderAndAnswersTheServer) {
  Start();
  // Without an address nothing is dialled.
  EXPECT_FALSE(server->WaitForConnections(1, 700ms));

  // An address without a path is served at "/ws".
  ASSERT_FALSE(config->SetSignalServer("wss://127.0.0.1:" + std::to_string(server->port())));
  std::unique_ptr<Connection> connection = server->Accept(kPatience);
  ASSERT_NE(connection, nullptr);
  Peer peer(std::move(connection));
  EXPECT_EQ(server->UpgradeTargets().at(0), "/ws");
  auto first = peer.Read();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The PIN stays with the host: "pinHash" is there, empty. The device's
  // public key is.
  EXPECT_EQ(*first,
            R"({"accessPolicy":"allow_any","appVersion":"2.0.1","authMode":"temp_only",)"
            R"("deviceId":")" +
                config->Snapshot().deviceId + R"(","deviceName":"test-host","devicePublicKey":")" +
                config->DevicePublicKey() + R"(","pinHash":"","token":"","type":"register"})");
  EXPECT_EQ(config->DevicePublicKey().size(), 44u);

  EXPECT_FALSE(client->Connected());
  peer.Send(std::string(R"({"type":"registered"})"));
  EXPECT_TRUE(eventually([&] { return client->Connected(); }));

  // Kinds it does not know are ignored; a ping is answered with exactly a pong.
  peer.Send(std::string(R"({"type":"news","whatever":[1,2,3]})"));
  peer.Send(std::string(protocol::kSignalPingText));
  auto pong = peer.Read();
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(*pong, R"({"type":"pong"})");
  EXPECT_TRUE(client->Connected());
}

TEST_F(SignalClientTest, ReRegistersOnTheSameConnectionWhenItsValuesChange) {
  Start();
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);

  const struct {
    std::string name;
    std::function<Error()> change;
    std::string key;
    std::function<std::string()> want;
  } changes[] = {
      {"access policy",
       [&] {
         return config->Update([](ConfigData& d) {
           d.accessPolicy = "deny_all";
           return Error();
         });
       },
       "accessPolicy", [] { return std::string("deny_all"); }},
      {"account", [&] { return config->SaveAccount("tok-1", "u1", "ann", false); }, "token",
       [] { return std::string("tok-1"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.change());
    json::Value again = peer->Next();
    EXPECT_EQ(again.value("type", ""), "register") << again.dump();
    EXPECT_EQ(again.value(c.key, ""), c.want());
  }

  // Changes that the registration does not carry, the temporary PIN among
  // them, send nothing: after a check interval has passed the next message
  // is the pong.
  ASSERT_FALSE(config->SetTheme("light"));
  ASSERT_FALSE(config->SetPIN("654321"));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(peer->Sync());
  EXPECT_EQ(server->ConnectionTimes().size(), 1u);
}

TEST_F(SignalClientTest, FollowsTheConfiguredAddress) {
  Start();
  std::unique_ptr<Peer> first = Connect(*server);
  ASSERT_NE(first, nullptr);
  std::unique_ptr<TestServer> other = NewServer();
  std::unique_ptr<Peer> second = Connect(*other);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->Ends());
  EXPECT_TRUE(second->Sync());
  EXPECT_EQ(server->ConnectionTimes().size(), 1u);

  // An emptied address ends the connection and dials nothing.
  ASSERT_FALSE(config->SetSignalServer(""));
  EXPECT_TRUE(second->Ends());
  EXPECT_FALSE(other->WaitForConnections(2, 700ms));
}

TEST_F(SignalClientTest, PingsButLosesASilentServer) {
  SignalTiming timing;
  timing.pingInterval = 100ms;
  timing.readDeadline = 1000ms;
  timing.firstDelay = 50ms;
  Start(timing);
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  peer->Send(std::string(R"({"type":"registered"})"));
  ASSERT_TRUE(eventually([&] { return client->Connected(); }));

  // The server only listens: the client's pings go out, but they do not keep
  // a connection alive that brings nothing in.
  int pings = 0;
  while (true) {
    auto text = peer->Read();
    if (!text.ok()) break;
    EXPECT_EQ(*text, R"({"type":"ping"})");
    ++pings;
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(eventually([&] { return !client->Connected(); }));
  EXPECT_NE(Take(*server), nullptr) << "the client dials again";
}

TEST_F(SignalClientTest, MessageSizeLimitsBothWays) {
  SignalTiming timing;
  timing.firstDelay = 50ms;
  Start(timing);
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);

  // Offers: an SDP over 64 KiB is refused by name; one of exactly 64 KiB is
  // taken (and its short answer sent).
  const std::string limit(protocol::kMaxSignalSDPBytes, 's');
  peer->Send(Offer("big", limit + "s", PINHash()));
  json::Value refused = peer->Reply();
  EXPECT_EQ(json::Write(refused),
            R"({"error":"SDP offer exceeds payload limit","requestId":"big","type":"answer"})");
  peer->Send(Offer("fits", limit, PINHash()));
  json::Value answered = peer->Reply();
  EXPECT_EQ(answered.value("sdp", ""), "answer:" + limit.substr(0, 16)) << answered.dump();

  // Incoming: 4 MiB is read, one byte more ends the connection.
  auto padded = [](size_t total) {
    const std::string frame = R"({"type":"padding","pad":""})";
    std::string text = frame;
    text.insert(text.size() - 2, std::string(total - frame.size(), 'p'));
    return text;
  };
  peer->Send(padded(protocol::kMaxSignalReadBytes));
  EXPECT_TRUE(peer->Sync());
  peer->Send(padded(protocol::kMaxSignalReadBytes + 1));
  EXPECT_TRUE(peer->Ends());
  std::unique_ptr<Peer> again = Take(*server);
  ASSERT_NE(again, nullptr);
  Stop();

  // Outgoing: a registration over 64 KiB is never sent; the connection ends.
  Start(timing, std::string(protocol::kMaxSignalSendBytes, 'h'));
  std::unique_ptr<Connection> refusedPeer = server->Accept(kPatience);
  ASSERT_NE(refusedPeer, nullptr);
  auto nothing = refusedPeer->Read(kPatience);
  ASSERT_FALSE(nothing.ok()) << nothing->substr(0, 100);
}

TEST_F(SignalClientTest, OfferOutcomes) {
  Start();
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  auto policy = [&](const char* name) {
    return config->Update([&](ConfigData& d) {
      d.accessPolicy = name;
      return Error();
    });
  };

  const struct {
    std::string name;
    std::function<void()> before;
    json::Value offer;
    std::string wantSDP;
    std::string wantError;
    bool external;  // as handed to the peer manager, when accepted
  } cases[] = {
      {"right PIN", [] {}, Offer("r1", "v=0 a", PINHash()), "answer:v=0 a", "", true},
      // The server's word that the controller is of this account changes
      // nothing: the PIN is checked, and the session counts as external.
      {"said to be of the same account", [] {}, Offer("r2", "v=0 b", PINHash(), "987654321", true),
       "answer:v=0 b", "", true},
      {"wrong PIN", [] {}, Offer("r3", "v=0 c", protocol::HashPIN("000000")), "", kWrongPIN, true},
      {"said to be of the same account, wrong PIN", [] {},
       Offer("r3b", "v=0", protocol::HashPIN("000000"), "987654321", true), "", kWrongPIN, true},
      {"said to be of the same account, no PIN", [] {}, Offer("r3c", "v=0", "", "987654321", true),
       "", kWrongPIN, true},
      {"nobody allowed", [&] { ASSERT_FALSE(policy("deny_all")); }, Offer("r4", "v=0", PINHash()),
       "", "该设备已设置不允许任何连接", true},
      {"own account only", [&] { ASSERT_FALSE(policy("same_account_only")); },
       Offer("r5", "v=0", PINHash()), "", "该设备仅允许同账号连接", true},
      {"own account only, said to be of the same account", [] {},
       Offer("r6", "v=0 d", PINHash(), "987654321", true), "", "该设备仅允许同账号连接", true},
      {"own account only, said to be, without a PIN", [] {},
       Offer("r6b", "v=0", "", "987654321", true), "", "该设备仅允许同账号连接", true},
      {"host busy",
       [&] {
         ASSERT_FALSE(policy("allow_any"));
         peers->busy = true;
       },
       Offer("r7", "v=0", PINHash()), "", kHostBusyText, true},
      {"busy once accepting",
       [&] {
         peers->busy = false;
         peers->refusal = protocol::ErrHostBusy();
       },
       Offer("r8", "v=0", PINHash()), "", kHostBusyText, true},
      {"not accepted", [&] { peers->refusal = Error::New("capture failed"); },
       Offer("r9", "v=0", PINHash()), "", "offer could not be accepted", true},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    peer->Send(c.offer);
    json::Value answer = peer->Reply();
    json::Value want = json::Value::object();
    if (!c.wantError.empty()) want["error"] = c.wantError;
    want["requestId"] = c.offer["requestId"];
    if (!c.wantSDP.empty()) want["sdp"] = c.wantSDP;
    want["type"] = "answer";
    EXPECT_EQ(json::Write(answer), json::Write(want));
    if (!c.wantSDP.empty()) {
      ASSERT_EQ(peers->Externals().size(), ++accepted);
      EXPECT_EQ(peers->Externals().back(), c.external);
    }
  }

  // Offers nobody could be answered about get no answer at all.
  json::Value noRequest = Offer("", "v=0", PINHash());
  noRequest.erase("requestId");
  peer->Send(noRequest);
  peer->Send(Offer("r10", "", PINHash()));
  EXPECT_TRUE(peer->Sync());
}

// The host's session manager as the signaling client sees it.
class ManagerOffers : public OfferAcceptor {
 public:
  explicit ManagerOffers(rtc::PeerManager& manager) : manager(manager) {}
  base::Result<std::string> AcceptOffer(const std::string& sdp) override {
    return manager.AcceptOffer(sdp);
  }
  base::Result<std::string> AcceptAuthorizedOffer(const std::string& sdp, bool external) override {
    return manager.AcceptAuthorizedOffer(sdp, external);
  }
  bool Busy() override { return manager.Busy(); }
  int ConnectedClients() override { return manager.ConnectedClients(); }
  std::vector<HostMonitor> Monitors() override { return {}; }

 private:
  rtc::PeerManager& manager;
};

// A relayed offer is answered by a real session manager, whose answer
// brings up the session; a second controller then finds the host busy.
TEST_F(SignalClientTest, ARelayedOfferGetsTheSessionManagersAnswer) {
  auto api = rtc::NewLoopbackApi();
  ASSERT_TRUE(api.ok()) << api.error().Message();
  auto manager = rtc::NewPeerManager(
      "123456789",
      [] {
        return base::Result<std::unique_ptr<capture::Capturer>>(
            rtc::testing::Share(std::make_shared<rtc::testing::FakeCapturer>()));
      },
      [] {
        return base::Result<std::unique_ptr<input::Injector>>(
            rtc::testing::Share(std::make_shared<rtc::testing::FakeInjector>()));
      },
      {[api = *api](rtc::options& o) {
        o.api = api;
        o.configuration = rtc::Configuration{};
      }});
  ASSERT_TRUE(manager.ok()) << manager.error().Message();
  acceptor = std::make_shared<ManagerOffers>(**manager);
  Start();
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);

  rtc::testing::TestController controller(*api);
  auto offer = controller.MakeOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  peer->Send(Offer("real", *offer, PINHash()));
  json::Value answer = peer->Reply();
  ASSERT_EQ(answer.value("requestId", ""), "real") << answer.dump();
  ASSERT_EQ(answer.value("error", ""), "") << answer.dump();
  ASSERT_FALSE(controller.ApplyAnswer(answer.value("sdp", "")));
  EXPECT_TRUE(controller.WaitOpen({"video", "control", "file"}));
  EXPECT_TRUE(controller.WaitControl("hello"));

  rtc::testing::TestController second(*api);
  auto another = second.MakeOffer();
  ASSERT_TRUE(another.ok());
  peer->Send(Offer("second", *another, PINHash(), "222222222"));
  EXPECT_EQ(peer->Reply().value("error", ""), kHostBusyText);

  Stop();
  controller.Close();
  second.Close();
  EXPECT_FALSE((*manager)->Close());
}

TEST_F(SignalClientTest, AFifthOfferWhileFourAreDecidedFindsTheHostBusy) {
  Start();
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  peers->Hold();
  for (int i = 1; i <= 4; ++i) peer->Send(Offer("r" + std::to_string(i), "v=0", PINHash()));
  ASSERT_TRUE(peers->WaitForWaiting(4));
  peer->Send(Offer("r5", "v=0", PINHash()));
  EXPECT_EQ(json::Write(peer->Reply()),
            R"({"error":"host is busy","requestId":"r5","type":"answer"})");

  peers->Release();
  std::vector<std::string> answered;
  for (int i = 0; i < 4; ++i) answered.push_back(peer->Reply().value("requestId", ""));
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  // The slots are free again.
  peer->Send(Offer("r6", "v=0", PINHash()));
  EXPECT_EQ(peer->Reply().value("sdp", ""), "answer:v=0");
}

// A hostile server could say any controller is of this account: the local
// user is still asked under "ask for others", and a wrong PIN is refused
// before anyone is asked.
TEST_F(SignalClientTest, AServersSameAccountClaimStillAsksTheLocalUser) {
  ASSERT_FALSE(config->Update([](ConfigData& d) {
    d.accessPolicy = std::string(kAccessManualConfirmNonSame);
    return Error();
  }));
  std::mutex askedMu;
  std::vector<std::string> asked;
  std::atomic<bool> yes{false};
  Start();
  client->SetAccessAuthorizer(
      NewAccessAuthorizer(config, [&](const std::string& username, const std::string& deviceId) {
        std::lock_guard lock(askedMu);
        asked.push_back(username + " " + deviceId);
        return yes.load();
      }));
  auto askedSoFar = [&] {
    std::lock_guard lock(askedMu);
    return asked;
  };
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  auto claimed = [&](const std::string& requestId, const std::string& pinHash) {
    json::Value offer = Offer(requestId, "v=0", pinHash, "987654321", true);
    offer["controllerUsername"] = "mallory";
    return offer;
  };

  peer->Send(claimed("no PIN", ""));
  EXPECT_EQ(peer->Reply().value("error", ""), kWrongPIN);
  peer->Send(claimed("wrong PIN", protocol::HashPIN("000000")));
  EXPECT_EQ(peer->Reply().value("error", ""), kWrongPIN);
  EXPECT_TRUE(askedSoFar().empty());

  peer->Send(claimed("user says no", PINHash()));
  EXPECT_EQ(peer->Reply().value("error", ""), "被控端拒绝了本次连接");
  // Asked about this controller (however the question marks what is not
  // verified).
  ASSERT_EQ(askedSoFar().size(), 1u);
  EXPECT_TRUE(askedSoFar()[0].starts_with("mallory 987654321")) << askedSoFar()[0];
  EXPECT_TRUE(peers->Externals().empty());

  yes = true;
  peer->Send(claimed("user says yes", PINHash()));
  EXPECT_EQ(peer->Reply().value("sdp", ""), "answer:v=0");
  EXPECT_EQ(askedSoFar().size(), 2u);
  EXPECT_EQ(peers->Externals(), std::vector<bool>{true});
}

// Thousands of relayed offers on one connection are answered by the same
// few workers: the process's threads and mappings stay where they were,
// and every offer is answered, taken or as busy.
TEST_F(SignalClientTest, ThousandsOfRelayedOffersUseAFixedSetOfWorkers) {
#ifndef __linux__
  GTEST_SKIP() << "counts threads and mappings through /proc";
#else
  std::mutex workersMu;
  std::set<std::thread::id> workers;
  Start();
  AccessAuthorizer real = NewAccessAuthorizer(config);
  client->SetAccessAuthorizer([&, real](const base::Context& ctx, const IncomingOffer& offer) {
    {
      std::lock_guard lock(workersMu);
      workers.insert(std::this_thread::get_id());
    }
    return real(ctx, offer);
  });
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->Sync());

  const size_t threads = ThreadCount();
  const size_t mappings = MappingCount();
  size_t mostThreads = threads;
  size_t mostMappings = mappings;
  constexpr int kOffers = 5000;
  // Batches larger than the offer slots, so that some find the host busy;
  // each is read back before the next goes out, so nothing waits on full
  // buffers.
  constexpr int kBatch = 2 * kSignalOfferSlots;
  int answered = 0;
  int busy = 0;
  for (int sent = 0; sent < kOffers; sent += kBatch) {
    std::set<std::string> open;
    for (int i = sent; i < sent + kBatch; ++i) {
      const std::string id = "o" + std::to_string(i);
      peer->Send(Offer(id, "v=0", PINHash()));
      open.insert(id);
    }
    for (int i = 0; i < kBatch; ++i) {
      json::Value reply = peer->Reply();
      ASSERT_TRUE(reply.is_object()) << "after " << sent << " offers: " << reply.dump();
      ASSERT_EQ(open.erase(reply.value("requestId", "")), 1u) << reply.dump();
      if (reply.value("sdp", "") == "answer:v=0") {
        ++answered;
      } else {
        ASSERT_EQ(reply.value("error", ""), "host is busy") << reply.dump();
        ++busy;
      }
    }
    mostThreads = std::max(mostThreads, ThreadCount());
    mostMappings = std::max(mostMappings, MappingCount());
  }
  EXPECT_EQ(answered + busy, kOffers);
  EXPECT_GE(answered, kSignalOfferSlots);
  EXPECT_LE(mostThreads, threads + 8);
  // Room for the allocator's arenas, nothing like a stack per offer.
  EXPECT_LE(mostMappings, mappings + 256);
  {
    std::lock_guard lock(workersMu);
    EXPECT_LE(workers.size(), static_cast<size_t>(kSignalOfferSlots));
  }

  // The connection's end takes its workers with it.
  Stop();
  EXPECT_LE(ThreadCount(), threads);
#endif
}

// The registration carries the device's public key and no PIN; the server's
// challenge is answered with the key's signature, once per register message
// and only for a nonce of the agreed size.
TEST_F(SignalClientTest, AChallengeIsAnsweredWithTheDeviceKeysProof) {
  Start();
  json::Value registration;
  std::unique_ptr<Peer> peer = Connect(*server, &registration);
  ASSERT_NE(peer, nullptr);
  const std::string deviceId = registration.value("deviceId", "");
  const std::string publicKey = registration.value("devicePublicKey", "");
  EXPECT_EQ(publicKey, config->DevicePublicKey());
  EXPECT_EQ(registration.value("pinHash", "?"), "");

  auto nonceOf = [](size_t bytes, char fill) {
    return base::ed25519::EncodeBase64(std::string(bytes, fill));
  };
  std::string nonCanonical = nonceOf(32, '\x01');
  nonCanonical[42] = nonCanonical[42] == 'E' ? 'F' : 'E';  // bits past the 32 bytes
  for (const std::string& malformed : {std::string(), std::string("short"), nonceOf(31, '\x01'),
                                       nonceOf(33, '\x01'), nonCanonical, std::string(44, '!')}) {
    SCOPED_TRACE(malformed);
    ASSERT_FALSE(protocol::IsRegisterNonce(malformed));
    peer->Send(Challenge(malformed));
  }
  // None of them was signed.
  ASSERT_TRUE(peer->Sync());

  const std::string nonce = nonceOf(32, '\x07');
  peer->Send(Challenge(nonce));
  json::Value proof = peer->Reply();
  EXPECT_EQ(proof.value("type", ""), "register_proof") << proof.dump();
  EXPECT_EQ(proof.value("deviceId", ""), deviceId);
  EXPECT_EQ(proof.size(), 3u) << proof.dump();
  EXPECT_TRUE(
      protocol::VerifyRegisterProof(deviceId, publicKey, nonce, proof.value("signature", "")));

  // A second challenge for the same registration, or one after the server
  // has accepted it, is not answered.
  peer->Send(Challenge(nonceOf(32, '\x08')));
  ASSERT_TRUE(peer->Sync());
  peer->Send(std::string(R"({"type":"registered"})"));
  peer->Send(Challenge(nonceOf(32, '\x09')));
  ASSERT_TRUE(peer->Sync());
  EXPECT_TRUE(client->Connected());

  // A new register message (the account changed) may be challenged again.
  ASSERT_FALSE(config->SaveAccount("tok-1", "u1", "ann", false));
  json::Value again = peer->Next();
  ASSERT_EQ(again.value("type", ""), "register") << again.dump();
  EXPECT_EQ(again.value("devicePublicKey", ""), publicKey);
  const std::string second = nonceOf(32, '\x0a');
  peer->Send(Challenge(second));
  proof = peer->Reply();
  EXPECT_TRUE(
      protocol::VerifyRegisterProof(deviceId, publicKey, second, proof.value("signature", "")));
  EXPECT_FALSE(
      protocol::VerifyRegisterProof(deviceId, publicKey, nonce, proof.value("signature", "")));
}

// A device ID the server holds for another installation's key is worth
// one log line when it starts and one when it is over, however often the
// client dials meanwhile; other server errors stay unlogged.
TEST_F(SignalClientTest, ADeviceIDBoundElsewhereIsLoggedOncePerChange) {
  testing::LogCapture log;
  SignalTiming timing;
  timing.firstDelay = 20ms;
  Start(timing);
  const std::string bound =
      R"({"type":"error","error":"device ID is bound to another installation"})";
  auto count = [&](const std::string& text) {
    const std::string logged = log.Text();
    size_t n = 0;
    for (size_t at = 0; (at = logged.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const char* refusedLine = "refuses this device ID";
  const char* againLine = "accepts this device ID again";

  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  peer->Send(std::string(R"({"type":"error","error":"something else"})"));
  EXPECT_TRUE(peer->Ends());
  for (int i = 0; i < 3; ++i) {
    peer = Take(*server);
    ASSERT_NE(peer, nullptr);
    peer->Send(bound);
    EXPECT_TRUE(peer->Ends());
  }
  peer = Take(*server);
  ASSERT_NE(peer, nullptr);
  peer->Send(std::string(R"({"type":"registered"})"));
  ASSERT_TRUE(peer->Sync());
  EXPECT_EQ(count(refusedLine), 1u);
  EXPECT_EQ(count(againLine), 1u);
  peer->Send(bound);
  EXPECT_TRUE(peer->Ends());
  ASSERT_NE(Take(*server), nullptr);
  Stop();

  EXPECT_EQ(count(refusedLine), 2u);
  EXPECT_EQ(count(againLine), 1u);
  const std::string logged = log.Text();
  EXPECT_EQ(logged.find("something else"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(config->DevicePublicKey()), std::string::npos) << logged;
}

TEST_F(SignalClientTest, AControllerLockedOutForWrongPINsIsNotCheckedAgain) {
  testing::LogCapture log;
  ASSERT_FALSE(config->SaveAccount("secret-token-1", "u1", "ann", false));
  guard = std::make_shared<PINGuard>(config);
  std::atomic<int> checks{0};
  Start();
  AccessAuthorizer real = NewAccessAuthorizer(config);
  client->SetAccessAuthorizer([&, real](const base::Context& ctx, const IncomingOffer& offer) {
    ++checks;
    return real(ctx, offer);
  });
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);

  const std::string wrong = protocol::HashPIN("000000");
  for (int i = 0; i < PINGuard::kSourceLockoutAt; ++i) {
    peer->Send(Offer("w" + std::to_string(i), "v=0", wrong, "111111111"));
    EXPECT_EQ(peer->Reply().value("error", ""), kWrongPIN);
  }
  ASSERT_EQ(checks.load(), PINGuard::kSourceLockoutAt);
  // Even the right PIN is refused, never compared, and not as a wrong PIN
  // (which would make the controller forget a PIN that may be right): in
  // the words the LAN door uses for a source it has locked out.
  peer->Send(Offer("locked", "v=0", PINHash(), "111111111"));
  EXPECT_EQ(peer->Reply().value("error", ""), "offer rate limit exceeded");
  EXPECT_EQ(checks.load(), PINGuard::kSourceLockoutAt);
  // The lockout is the controller's, not everyone's.
  peer->Send(Offer("other", "v=0", PINHash(), "222222222"));
  EXPECT_EQ(peer->Reply().value("sdp", ""), "answer:v=0");

  // The lockout is logged with the controller's device ID; no secret is.
  Stop();
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("PIN checks locked for 111111111"), std::string::npos) << logged;
  for (const std::string& secret :
       {config->PIN(), PINHash(), wrong, std::string("secret-token-1")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
}

TEST_F(SignalClientTest, DeviceNoticesAndBookPushesOfTheAccount) {
  ASSERT_FALSE(config->SaveAccount("tok-1", "u1", "ann", false));
  std::mutex noticesMu;
  std::vector<std::string> notices;
  Start();
  client->SetOnDeviceOnline([&](const std::string& id, const std::string& name) {
    std::lock_guard lock(noticesMu);
    notices.push_back(id + " " + name);
  });
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  auto device = [&](const std::string& id) -> std::optional<SavedDevice> {
    for (const SavedDevice& d : config->Snapshot().devices) {
      if (d.deviceId == id) return d;
    }
    return std::nullopt;
  };
  auto noticeCount = [&] {
    std::lock_guard lock(noticesMu);
    return notices.size();
  };

  // Another account's device changes nothing.
  peer->Send(json::Value{{"type", "device_online"},
                         {"deviceId", "111222333"},
                         {"deviceName", "theirs"},
                         {"ownerUserId", "u2"}});
  ASSERT_TRUE(peer->Sync());
  EXPECT_FALSE(device("111222333"));
  EXPECT_EQ(noticeCount(), 0u);

  // One without any owner is this account's.
  peer->Send(
      json::Value{{"type", "device_online"}, {"deviceId", "111222333"}, {"deviceName", "laptop"}});
  ASSERT_TRUE(peer->Sync());
  ASSERT_TRUE(device("111222333"));
  EXPECT_TRUE(device("111222333")->online);
  EXPECT_TRUE(device("111222333")->sameAccount);
  EXPECT_EQ(device("111222333")->groupId, "my-devices");
  EXPECT_EQ(device("111222333")->remark, "laptop");
  ASSERT_EQ(noticeCount(), 1u);
  EXPECT_EQ(notices[0], "111222333 laptop");

  // This installation itself, or with notices turned off: stored, not told.
  const std::string self = config->Snapshot().deviceId;
  peer->Send(json::Value{{"type", "device_online"}, {"deviceId", self}, {"userId", "u1"}});
  ASSERT_TRUE(peer->Sync());
  ASSERT_FALSE(config->Update([](ConfigData& d) {
    d.onlineNotify = false;
    return Error();
  }));
  peer->Send(json::Value{{"type", "device_online"}, {"deviceId", "444555666"}});
  ASSERT_TRUE(peer->Sync());
  ASSERT_TRUE(device(self));
  ASSERT_TRUE(device("444555666"));
  EXPECT_EQ(noticeCount(), 1u);

  // A book pushed for another user is ignored; the account's own is merged.
  json::Value groups = json::Value::array({json::Value{{"id", "g1"}, {"name", "Office"}}});
  json::Value devices = json::Value::array(
      {json::Value{{"deviceId", "777888999"}, {"remark", "office pc"}, {"groupId", "g1"}}});
  peer->Send(json::Value{
      {"type", "account_devices"}, {"userId", "u2"}, {"groups", groups}, {"devices", devices}});
  ASSERT_TRUE(peer->Sync());
  EXPECT_FALSE(device("777888999"));
  peer->Send(json::Value{
      {"type", "account_devices"}, {"userId", "u1"}, {"groups", groups}, {"devices", devices}});
  ASSERT_TRUE(peer->Sync());
  ASSERT_TRUE(device("777888999"));
  EXPECT_EQ(device("777888999")->groupId, "g1");
  EXPECT_EQ(device("777888999")->mode, "signal");

  // After a logout nothing of the account is taken any more.
  ASSERT_FALSE(config->ClearAccount());
  peer->Send(json::Value{{"type", "device_online"}, {"deviceId", "999000111"}});
  ASSERT_TRUE(peer->Sync());
  EXPECT_FALSE(device("999000111"));
}

TEST_F(SignalClientTest, ABookThatCannotBeMergedEndsTheConnection) {
  ASSERT_FALSE(config->SaveAccount("tok-1", "u1", "ann", false));
  SignalTiming timing;
  timing.firstDelay = 50ms;
  Start(timing);
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  peer->Send(json::Value{{"type", "account_devices"},
                         {"devices", json::Value::array({json::Value{{"deviceId", "777888999"},
                                                                     {"groupId", "nowhere"}}})}});
  EXPECT_TRUE(peer->Ends());
  EXPECT_NE(Take(*server), nullptr);
}

TEST_F(SignalClientTest, AServerErrorEndsTheConnectionAndEveryDeviceGoesOffline) {
  ASSERT_FALSE(config->SaveAccount("tok-1", "u1", "ann", false));
  SignalTiming timing;
  timing.firstDelay = 50ms;
  Start(timing);
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  peer->Send(std::string(R"({"type":"registered"})"));
  for (const char* id : {"111222333", "444555666"}) {
    peer->Send(json::Value{{"type", "device_online"}, {"deviceId", id}});
  }
  ASSERT_TRUE(peer->Sync());
  ASSERT_TRUE(client->Connected());
  for (const SavedDevice& d : config->Snapshot().devices) EXPECT_TRUE(d.online) << d.deviceId;

  peer->Send(std::string(R"({"type":"error","error":"device registered elsewhere"})"));
  EXPECT_TRUE(peer->Ends());
  EXPECT_TRUE(eventually([&] {
    ConfigData d = config->Snapshot();
    return std::none_of(d.devices.begin(), d.devices.end(),
                        [](const SavedDevice& s) { return s.online; });
  }));
  EXPECT_FALSE(client->Connected());
  EXPECT_NE(Take(*server), nullptr);
}

// Six attempts in a row that end at once wait 1, 2, 4, 8, 16 and 30 units,
// whether the dial fails or a connection comes up just long enough for a
// device of the account to come online (and go offline with it, which
// changes the configuration).
TEST_F(SignalClientTest, FailedAttemptsBackOffOneTwoFourUpToThirty) {
  ASSERT_FALSE(config->SaveAccount("tok-1", "u1", "ann", false));
  constexpr auto kUnit = 40ms;
  const std::vector<std::chrono::milliseconds> want = {1 * kUnit, 2 * kUnit,  4 * kUnit,
                                                       8 * kUnit, 16 * kUnit, 30 * kUnit};
  for (bool dialFails : {true, false}) {
    SCOPED_TRACE(dialFails ? "the dial fails" : "short connections");
    server =
        NewServer(dialFails ? TestServer::Behaviour::CloseAtOnce : TestServer::Behaviour::Serve);
    std::mutex pausesMu;
    std::vector<std::chrono::milliseconds> pauses;
    SignalTiming timing;
    timing.firstDelay = kUnit;
    timing.maxDelay = 30 * kUnit;
    timing.longConnection = 1h;
    timing.onPause = [&](std::chrono::milliseconds delay) {
      std::lock_guard lock(pausesMu);
      pauses.push_back(delay);
    };
    ASSERT_FALSE(config->SetSignalServer(server->URL()));
    Start(timing);
    std::thread script;
    if (!dialFails) {
      script = std::thread([&] {
        // The attempts before the six pauses; the seventh is only counted.
        for (size_t i = 0; i < want.size(); ++i) {
          std::unique_ptr<Peer> peer = Take(*server);
          if (!peer) return;
          peer->Send(json::Value{{"type", "device_online"}, {"deviceId", "111222333"}});
          if (!peer->Sync()) return;
          peer->Close();
        }
      });
    }
    EXPECT_TRUE(server->WaitForConnections(want.size() + 1, 60s));
    Stop();
    if (script.joinable()) script.join();

    std::vector<std::chrono::milliseconds> seen;
    {
      std::lock_guard lock(pausesMu);
      seen.assign(pauses.begin(), pauses.begin() + std::min(pauses.size(), want.size()));
    }
    EXPECT_EQ(seen, want);
    // And each pause was waited out in full before the next dial.
    std::vector<TestServer::Clock::time_point> arrivals = server->ConnectionTimes();
    for (size_t i = 0; i < want.size() && i + 1 < arrivals.size(); ++i) {
      EXPECT_GE(arrivals[i + 1] - arrivals[i], want[i]) << "before attempt " << i + 2;
    }
    client.reset();
  }
}

TEST_F(SignalClientTest, AConnectionThatLastedBringsTheDelayBackToTheFirst) {
  constexpr auto kUnit = 40ms;
  std::mutex pausesMu;
  std::vector<std::chrono::milliseconds> pauses;
  SignalTiming timing;
  timing.firstDelay = kUnit;
  timing.maxDelay = 30 * kUnit;
  timing.longConnection = 2s;
  timing.onPause = [&](std::chrono::milliseconds delay) {
    std::lock_guard lock(pausesMu);
    pauses.push_back(delay);
  };
  Start(timing);
  // Three short connections (far shorter than the threshold even on a busy
  // machine), then one that stays up past it.
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<Peer> peer = Connect(*server);
    ASSERT_NE(peer, nullptr);
    peer->Close();
  }
  std::unique_ptr<Peer> lasting = Take(*server);
  ASSERT_NE(lasting, nullptr);
  std::this_thread::sleep_for(2500ms);
  lasting->Close();
  ASSERT_NE(Take(*server), nullptr);
  std::lock_guard lock(pausesMu);
  ASSERT_GE(pauses.size(), 4u);
  EXPECT_EQ(pauses[0], kUnit);
  EXPECT_EQ(pauses[1], 2 * kUnit);
  EXPECT_EQ(pauses[2], 4 * kUnit);
  EXPECT_EQ(pauses[3], kUnit);
}

TEST_F(SignalClientTest, RunEndsOnlyAfterTheOfferWorkersHaveFinished) {
  Start();
  std::unique_ptr<Peer> peer = Connect(*server);
  ASSERT_NE(peer, nullptr);
  peers->Hold();
  peer->Send(Offer("r1", "v=0", PINHash()));
  ASSERT_TRUE(peers->WaitForWaiting(1));

  cancelRun();
  // The connection closes at once, but the run waits for its worker.
  EXPECT_TRUE(peer->Ends());
  EXPECT_FALSE(runEnded->WaitFor(300ms));
  peers->Release();
  EXPECT_TRUE(runEnded->WaitFor(kPatience));
  EXPECT_FALSE(client->Connected());
}

}  // namespace
}  // namespace velto::discovery
