/*
 * Drives a running server from outside, over HTTP and the hosts' WebSocket, and checks the
 * answers, the pushed messages and the stored records. A test sets options_ before Start, opens
 * accounts for their tokens, connects TestHost objects and then looks at what reaches whom. A
 * pairing needs two sides at once: Pair starts the request, the host reads the offer and replies,
 * and only then is the answer collected with get(). A host leaves when its object goes out of
 * scope, so the inner blocks mark when connections end.
 */
#include "internal/rendezvous/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/rendezvous/device_book.h"
#include "internal/rendezvous/host_message.h"
#include "internal/rendezvous/test_server.h"

namespace velto::rendezvous {
namespace {

using base::json::Value;
using testing::Answer;
using testing::kGuard;
using testing::TestHost;
using namespace std::chrono_literals;

// Differs from the 'a's that hosts register with, so a message shows whose PIN hash it carries.
const std::string kPinHash(64, 'b');

// The defaults describe a controller without an account. The SDP text is fixed, and the signatures
// made further down cover the same "v=0 offer", so the two have to change together.
Value PairBody(const std::string& target, const std::string& token = "",
               const std::string& controllerDevice = "555555555") {
  return Value{{"targetId", target},       {"pinHash", kPinHash},
               {"controllerToken", token}, {"controllerDeviceId", controllerDevice},
               {"appVersion", "2.0.1"},    {"sdp", "v=0 offer"}};
}

class RendezvousServerTest : public testing::ServerFixture {};

// A client that writes raw bytes, for requests the HTTP client would not
// send as they are: a header announcing a body that never comes, a body
// sent in parts.
class RawClient {
 public:
  // A failed connection leaves fd_ at -1, on which sending and receiving fail too, so it shows up
  // in the test as a false Send or a status of 0.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Bounds each recv, so that a server that never answers gives status 0 instead of a hanging
    // test. The guard is cut to whole seconds and has to be at least one, because a timeout of
    // zero means waiting without end.
    timeval guard{std::chrono::duration_cast<std::chrono::seconds>(kGuard).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Send(std::string_view text) {
    while (!text.empty()) {
      // The kernel may take less than it was offered, so the loop goes on with the rest.
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return; a
      // SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The status of the answer; 0 when the connection ends without one.
  int Status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " is 9 characters long and the status takes the next 3, hence the minimum of 12:
    // "HTTP/1.1 404 Not Found" gives 404. Whatever else was read along with the status line is
    // dropped, so a second call looks at bytes that arrive later.
    if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
  }

 private:
  int fd_ = -1;
};

// Gives the header alone, with the length announced; sending a body of that length, or none, is up
// to the caller. The text ends in the blank line, so a further header has to go in before its last
// two characters.
std::string Post(const std::string& target, size_t length, const std::string& token = "") {
  std::string head =
      "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A valid book of devices with long remarks, larger than other requests
// may be.
std::string LargeBook(int devices) {
  // The IDs count up from 100000000, which keeps them distinct and nine digits long. The remarks
  // alone bring 100 devices to 100,000 bytes.
  Value list = Value::array();
  for (int i = 0; i < devices; ++i) {
    list.push_back(
        Value{{"deviceId", std::to_string(100000000 + i)}, {"remark", std::string(1000, 'r')}});
  }
  return base::json::Write(Value{{"groups", Value::array()}, {"devices", list}});
}

TEST_F(RendezvousServerTest, EveryEndpointAnswersAsItsCallersRelyOn) {
  // The manifest is in place before the server starts, and the temporary stream below closes at
  // the end of its statement, so the file is complete by then.
  std::filesystem::create_directories(options_.dataDir / "releases");
  std::ofstream(options_.dataDir / "releases" / "windows.json")
      << R"({"version":"2.2.0","downloadUrl":"https://dl.example/velto.exe","sha256":")"
      << std::string(64, 'c') << R"(","releaseNotes":"notes"})";
  Start();
  const auto account = Account("alice");
  const std::string& token = account.first;
  const std::string& userId = account.second;
  ASSERT_FALSE(token.empty());

  struct Case {
    std::string method, target, body;
    bool withToken;
    int status;
    std::function<void(const Answer&)> check;
  };
  // Makes a check for one error text. The returned function keeps a view, not a copy, so the text
  // has to outlive the table; the literals and named constants passed below do.
  auto error = [](std::string_view text) {
    return [text](const Answer& a) { EXPECT_EQ(a.Error(), text); };
  };
  // Spaces between tokens are legal JSON, so braces around these make a well-formed object, and
  // "invalid JSON request" in answer to it comes from its length.
  const std::string big(70000, ' ');
  const Case cases[] = {
      {"GET", "/healthz", "", false, 200,
       [](const Answer& a) { EXPECT_EQ(a.body["status"], "ok"); }},
      {"POST", "/api/auth/login",
       R"({"appVersion":"2.0.1","username":"ALICE","password":"password of alice"})", false, 200,
       [&](const Answer& a) {
         EXPECT_EQ(a.body["token"].get<std::string>().size(), 64u);
         // The login spelled the name ALICE; the answer has it in lower case, with the ID of the
         // account registered as alice.
         EXPECT_EQ(a.body["user"],
                   (Value{{"id", userId}, {"username", "alice"}, {"wechatBound", false}}));
       }},
      {"POST", "/api/auth/login", R"({"username":"alice","password":"wrong password"})", false, 401,
       error(kWrongPassword)},
      {"POST", "/api/auth/login", R"({"username":"alice","password":)", false, 400,
       error("invalid JSON request")},
      {"POST", "/api/auth/login", R"({"username":"a"} {})", false, 400,
       error("invalid JSON request")},
      {"POST", "/api/auth/login", "{" + big + "}", false, 400, error("invalid JSON request")},
      {"GET", "/api/auth/login", "", false, 405, nullptr},
      {"POST", "/api/auth/register", R"({"username":"alice","password":"another one"})", false, 409,
       error(kUsernameTaken)},
      {"GET", "/api/auth/me", "", true, 200,
       [&](const Answer& a) {
         EXPECT_EQ(a.body["user"]["id"], userId);
         // A new account's book has both lists, empty, rather than lacking them.
         EXPECT_EQ(a.body["deviceBook"],
                   (Value{{"groups", Value::array()}, {"devices", Value::array()}}));
       }},
      {"GET", "/api/auth/me", "", false, 401, error(kSessionExpired)},
      {"GET", "/api/user/devices", "", true, 200,
       [](const Answer& a) { EXPECT_TRUE(a.body["groups"].is_array()); }},
      {"POST", "/api/user/devices/sync",
       R"({"groups":[],"devices":[{"deviceId":"1","groupId":"x"}]})", true, 400,
       error("unknown device group")},
      {"POST", "/api/user/devices/sync", R"({"groups":[]})", false, 401, error(kSessionExpired)},
      {"GET", "/api/auth/wechat/qr?appVersion=2.0.1", "", false, 200,
       [](const Answer& a) {
         // Without WeChat settings the route still answers 200 and tells of it in the body.
         EXPECT_EQ(a.body["configured"], false);
         EXPECT_EQ(a.body["message"], kWechatNotConfigured);
       }},
      {"GET", "/api/auth/wechat/poll?state=abc", "", false, 200,
       [](const Answer& a) { EXPECT_EQ(a.body["status"], "expired"); }},
      {"GET", "/api/version/check?platform=windows&current=2.0.1", "", false, 200,
       [](const Answer& a) {
         // Compares the whole body, so a field added to or dropped from the answer fails here.
         EXPECT_EQ(a.body, (Value{{"latestVersion", "2.2.0"},
                                  {"updateAvailable", true},
                                  {"downloadUrl", "https://dl.example/velto.exe"},
                                  {"sha256", std::string(64, 'c')},
                                  {"releaseNotes", "notes"}}));
       }},
      {"GET", "/api/version/check?platform=linux&current=2.0.1", "", false, 200,
       [](const Answer& a) { EXPECT_EQ(a.body["updateAvailable"], false); }},
      {"GET", "/api/version/check?platform=..%2Fwindows&current=2.0.1", "", false, 400, nullptr},
      {"POST", "/api/pair", R"({"targetId":"12","sdp":"v=0"})", false, 400, error(kInvalidTarget)},
      {"POST", "/api/pair", R"({"targetId":"123456789","sdp":""})", false, 400,
       error("invalid SDP offer")},
      {"POST", "/api/pair", base::json::Write(PairBody("123456789")), false, 404,
       error(kDeviceOffline)},
      {"GET", "/ws", "", false, 426, nullptr},
      {"GET", "/api/nothing", "", false, 404, nullptr},
  };
  // The rows share one server and one account, so none may use up what a later one needs; the
  // extra login above, for one, leaves the first token valid. A row without a check compares the
  // status alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer answer = Call(c.method, c.target, c.body, c.withToken ? token : "");
    EXPECT_EQ(answer.status, c.status) << base::json::Write(answer.body);
    if (c.check) c.check(answer);
  }

  // Logging out ends the token, and a second logout is a 401 (which the
  // client counts as logged out too).
  EXPECT_EQ(Call("POST", "/api/auth/logout", "", token).status, 200);
  EXPECT_EQ(Call("GET", "/api/auth/me", "", token).status, 401);
  EXPECT_EQ(Call("POST", "/api/auth/logout", "", token).status, 401);
}

TEST_F(RendezvousServerTest, RegistrationCanBeSwitchedOff) {
  // The name and password below are the ones Account registers elsewhere without trouble, so the
  // 403 is due to this switch.
  options_.accounts.openRegistration = false;
  Start();
  Answer answer = CallJSON("POST", "/api/auth/register",
                           Value{{"username", "alice"}, {"password", "password of alice"}});
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.Error(), kRegistrationClosed);
}

TEST_F(RendezvousServerTest, RelayCredentialsAreTheTURNServersOwnAndLimitedPerAddress) {
  EXPECT_EQ(RelayPassword("north wind", "1700000000:velto"), "yt8CIlOGz+bvbKY9Q/j56k0StBs=");
  // The username starts with the time the credential ends: 1699996400 plus one hour of 3600
  // seconds is 1700000000.
  EXPECT_EQ(MakeRelayCredential({"north wind", std::chrono::hours(1)}, 1699996400).username,
            "1700000000:velto");

  // Without the secret shared with a TURN server there is nothing to hand out.
  Start();
  Answer none = Call("GET", "/api/relay", "", "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Error(), kRelayNotConfigured);
  // New options reach the server through Start, so the one without a secret has to end first.
  Stop();

  options_.api.relay.secret = "north wind";
  // The first figure is the allowance for one address: the two requests in the loop pass and the
  // third is answered 429.
  options_.api.relayPerSource = {2, std::chrono::minutes(1), 100};
  Start();
  for (int i = 0; i < 2; i++) {
    Answer given = Call("GET", "/api/relay", "", "");
    ASSERT_EQ(given.status, 200) << base::json::Write(given.body);
    std::string username = given.body["username"].get<std::string>();
    // The password follows from the username and the shared secret, which lets a TURN server work
    // it out without asking this one.
    EXPECT_EQ(given.body["credential"], RelayPassword("north wind", username));
    EXPECT_EQ(given.body["ttl"], 12 * 3600);
    int64_t expires = std::stoll(username.substr(0, username.find(':')));
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The clock is read after the answer came, so the difference is expected at or just under
    // 43200 seconds; the margin of 120 leaves room for a slow run.
    EXPECT_NEAR(static_cast<double>(expires - now), 12 * 3600, 120);
    EXPECT_EQ(username.substr(username.find(':')), ":velto");
  }
  Answer limited = Call("GET", "/api/relay", "", "");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Error(), kRelayRateLimited);
  // The address's allowance is spent by now, yet a wrong method is answered 405 and not 429, so
  // the method is looked at before the count.
  EXPECT_EQ(Call("POST", "/api/relay", "{}", "").status, 405);
}

TEST_F(RendezvousServerTest, HostsRegisterAndHearPings) {
  // Shortened so that both a ping and a drop happen within the test. The read timeout has to stay
  // well above the ping interval, or the silent host would be dropped before it heard a ping.
  options_.hub.pingInterval = 200ms;
  options_.hub.readTimeout = 1500ms;
  options_.hub.sweepInterval = 50ms;
  Start();

  TestHost host(port_);
  ASSERT_TRUE(host.connected());
  ASSERT_TRUE(host.Register("123456789"));
  auto registered = host.Next();
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["type"], "registered");
  // The hub can be asked as soon as "registered" has arrived; no further waiting is needed.
  auto info = server_->hub().Host("123456789");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->deviceName, "host");

  ASSERT_TRUE(host.Send(R"({"type":"ping"})"));
  EXPECT_TRUE(host.NextOf("pong"));
  // The server's own ping, the exact text hosts send.
  auto ping = host.NextOf("ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(base::json::Write(*ping), R"({"type":"ping"})");

  // Unknown kinds are ignored; a host that says nothing at all is dropped.
  ASSERT_TRUE(host.Send(R"({"type":"something new"})"));
  // The unknown message was the last this host sent, so the read timeout of 1500 ms runs out well
  // inside the five seconds allowed here.
  EXPECT_TRUE(host.Closed(5s));
  EXPECT_FALSE(server_->hub().Host("123456789"));
}

TEST_F(RendezvousServerTest, BrokenRegistrationsEndTheConnectionWithAnError) {
  Start();
  struct Case {
    std::string what;
    std::function<bool(TestHost&)> send;
    std::string_view error;
  };
  const Case cases[] = {
      {"an ID of eight digits", [](TestHost& h) { return h.Register("12345678"); },
       kInvalidDeviceID},
      {"an ID with a letter", [](TestHost& h) { return h.Register("12345678x"); },
       kInvalidDeviceID},
      {"not JSON", [](TestHost& h) { return h.Send(std::string("{\"type\":")); }, kInvalidMessage},
      {"a number for the ID",
       [](TestHost& h) { return h.Send(R"({"type":"register","deviceId":123456789})"); },
       kInvalidMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a connection of its own, because the error it provokes ends it. The error
    // message has to arrive before the close, so that the host learns the reason.
    TestHost host(port_);
    ASSERT_TRUE(host.connected());
    ASSERT_TRUE(c.send(host));
    auto message = host.Next();
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["type"], "error");
    EXPECT_EQ((*message)["error"], c.error);
    EXPECT_TRUE(host.Closed());
  }
  // A message over 64 KiB ends the connection as well.
  TestHost host(port_);
  // The padding alone is 70000 bytes against a limit of 65536. Here the close is what counts; no
  // error message is expected first.
  ASSERT_TRUE(host.Send(R"({"type":"pong","pad":")" + std::string(70000, 'x') + R"("})"));
  EXPECT_TRUE(host.Closed());
}

TEST_F(RendezvousServerTest, ADeviceIDCannotBeTakenOver) {
  Start();
  auto [alice, aliceId] = Account("alice");
  auto [bob, bobId] = Account("bob");
  // Tries the ID on a fresh connection and expects a reason, then the close. A failed ASSERT
  // leaves this lambda but not the test, which goes on with the next step.
  auto expectRefused = [&](const std::string& token, std::string_view text) {
    TestHost thief(port_);
    ASSERT_TRUE(thief.Register("111111111", token));
    auto message = thief.Next();
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["type"], "error");
    EXPECT_EQ((*message)["error"], text);
    EXPECT_TRUE(thief.Closed());
  };
  {
    TestHost owner(port_);
    ASSERT_TRUE(owner.Register("111111111", alice));
    ASSERT_TRUE(owner.NextOf("registered"));
    // While it is connected, nobody else has the ID.
    expectRefused(bob, kDeviceConnectedElsewhere);
    expectRefused("", kDeviceConnectedElsewhere);
    // The refused attempts have left the connected host's entry as it was.
    EXPECT_EQ(server_->hub().Host("111111111")->userId, aliceId);
    // The owner's own host, back on a new connection before the old one is
    // known to be dead, takes over at once.
    TestHost back(port_);
    ASSERT_TRUE(back.Register("111111111", alice));
    ASSERT_TRUE(back.NextOf("registered"));
    // The old connection is closed by the server: its object is still in scope and has done
    // nothing to end it.
    EXPECT_TRUE(owner.Closed());
    EXPECT_EQ(server_->hub().Host("111111111")->userId, aliceId);
  }
  // Waits for the hub to notice that the host has left. Without this the next attempts could still
  // meet the connection and be refused as connected elsewhere instead of owned elsewhere.
  ASSERT_TRUE(HostGone("111111111"));
  // Once it is gone, the ID is still alice's.
  expectRefused(bob, kDeviceOwnedElsewhere);
  expectRefused("", kDeviceOwnedElsewhere);
  expectRefused("not-a-token", kDeviceOwnedElsewhere);
  {
    TestHost owner(port_);
    ASSERT_TRUE(owner.Register("111111111", alice));
    ASSERT_TRUE(owner.NextOf("registered"));
    // Logging out on the host re-registers without a token on the same
    // connection: the ID is given up.
    ASSERT_TRUE(owner.Register("111111111", ""));
    ASSERT_TRUE(owner.NextOf("registered"));
    EXPECT_EQ(server_->hub().Host("111111111")->userId, "");
  }
  // The owner has to be gone from the stored record too, not just from the hub's entry for the
  // connection, or the ID would be alice's again after the host left.
  auto device = server_->store().Device("111111111");
  ASSERT_TRUE(device.ok() && *device);
  EXPECT_EQ((*device)->ownerUserId, "");
  // A logout on the server side gives up what that session claimed.
  {
    // This host's object is gone before the logout, so it cannot give the ID up itself by
    // registering again; the logout has to clear the owner in the store.
    TestHost host(port_);
    ASSERT_TRUE(host.Register("222222222", bob));
    ASSERT_TRUE(host.NextOf("registered"));
  }
  EXPECT_EQ((*server_->store().Device("222222222"))->ownerUserId, bobId);
  EXPECT_EQ(Call("POST", "/api/auth/logout", "", bob).status, 200);
  EXPECT_EQ((*server_->store().Device("222222222"))->ownerUserId, "");
}

TEST_F(RendezvousServerTest, ASilentConnectionGivesItsIDToTheHostComingBack) {
  // These hosts show neither an account nor a key, so the length of the silence decides whether a
  // newcomer gets the ID. The limit has to be long enough for the second host to come while the
  // first still counts as talking, and shorter than the 2000 ms sleep below.
  options_.hub.replaceQuietAfter = 1500ms;
  Start();
  TestHost old(port_);
  ASSERT_TRUE(old.Register("333333333"));
  ASSERT_TRUE(old.NextOf("registered"));
  // Still talking: a second host with the same ID is refused.
  ASSERT_TRUE(old.SendJSON({{"type", "ping"}}));
  ASSERT_TRUE(old.NextOf("pong"));
  {
    TestHost second(port_);
    ASSERT_TRUE(second.Register("333333333"));
    auto message = second.NextOf("error");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["error"], kDeviceConnectedElsewhere);
  }
  // Silent past the limit (its network went away): the host coming back
  // gets its ID.
  std::this_thread::sleep_for(2000ms);
  TestHost back(port_);
  ASSERT_TRUE(back.Register("333333333"));
  EXPECT_TRUE(back.NextOf("registered"));
  // The silent side never closed its socket; the server ends that connection when it hands the ID
  // on.
  EXPECT_TRUE(old.Closed());
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value. On failure the empty
// pair lets the test go on and fail at its own checks.
base::ed25519::KeyPair NewKey() {
  auto key = base::ed25519::Generate();
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : base::ed25519::KeyPair{};
}

// Makes any outcome comparable as text: "(none)" when no message came or it is not an object, and
// an empty string for an object without a type. A failed comparison then prints what was received.
std::string TypeOf(const std::optional<Value>& message) {
  return message && message->is_object() ? message->value("type", "") : "(none)";
}

TEST_F(RendezvousServerTest, ADeviceIDIsBoundToTheFirstKeyThatProvesIt) {
  Start();
  const auto mine = NewKey();
  const auto theirs = NewKey();
  {
    TestHost host(port_);
    auto answer = host.RegisterWithKey("100000001", mine);
    ASSERT_EQ(TypeOf(answer), "registered");
    // A changed PIN or policy registers again with the same key: at once.
    ASSERT_TRUE(host.SendJSON(Value{{"type", "register"},
                                    {"deviceId", "100000001"},
                                    {"devicePublicKey", mine.publicKey},
                                    {"deviceName", "renamed"}}));
    // The first message other than a ping is already "registered", so the same key on the same
    // connection is not asked for a second proof.
    EXPECT_EQ(TypeOf(host.NextNotPing()), "registered");
  }
  ASSERT_TRUE(HostGone("100000001"));
  // The binding is in the stored record and outlasts the connection that made it.
  EXPECT_EQ((*server_->store().Device("100000001"))->publicKey, mine.publicKey);

  // While the host is offline nobody else registers its ID: not an older
  // host without a key, not another key, not a forged proof, not an account.
  const std::string token = Account("mallory").first;
  // Each attempt registers in its own way and returns the message that settles it, so that one
  // loop can check the refusal, the close and the absence from the hub.
  struct Attempt {
    std::string what;
    std::function<std::optional<Value>(TestHost&)> run;
  };
  const Attempt attempts[] = {
      {"without a key",
       [](TestHost& host) {
         host.Register("100000001");
         return host.NextNotPing();
       }},
      {"without a key, with an account",
       [&](TestHost& host) {
         host.Register("100000001", token);
         return host.NextNotPing();
       }},
      {"another key", [&](TestHost& host) { return host.RegisterWithKey("100000001", theirs); }},
      {"the key without its private half",
       [&](TestHost& host) {
         // Presents the bound public key but signs with another private key, so the signature does
         // not match; the valid account token does not make up for that.
         return host.RegisterWithKey("100000001", mine, token, theirs.privateKeyPEM);
       }},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    TestHost intruder(port_);
    auto answer = attempt.run(intruder);
    ASSERT_EQ(TypeOf(answer), "error");
    EXPECT_EQ((*answer)["error"], kDeviceBoundElsewhere);
    EXPECT_TRUE(intruder.Closed());
    EXPECT_FALSE(server_->hub().Host("100000001"));
  }

  // The installation itself comes back, and a second connection of its own
  // (a changed network) takes the ID over at once.
  TestHost back(port_);
  ASSERT_EQ(TypeOf(back.RegisterWithKey("100000001", mine)), "registered");
  // The first connection is still open and was active a moment ago, so what lets this one take
  // over is the proven key, not silence.
  TestHost moved(port_);
  ASSERT_EQ(TypeOf(moved.RegisterWithKey("100000001", mine)), "registered");
  EXPECT_TRUE(back.Closed());

  // An older host without a key keeps an ID that is not bound, which binds
  // only once a key is proved for it, and not by taking it from the older
  // host while that is connected.
  {
    TestHost older(port_);
    ASSERT_TRUE(older.Register("100000002"));
    EXPECT_EQ(TypeOf(older.NextNotPing()), "registered");
    TestHost squatter(port_);
    auto answer = squatter.RegisterWithKey("100000002", theirs);
    ASSERT_EQ(TypeOf(answer), "error");
    EXPECT_EQ((*answer)["error"], kDeviceConnectedElsewhere);
    // Waits half a second to see that the older host stays connected; the refusal must end the
    // newcomer's connection and no other.
    EXPECT_FALSE(older.Closed(std::chrono::milliseconds(500)));
  }
  ASSERT_TRUE(HostGone("100000002"));
  // The record exists, with no key in it: the refused attempt has not bound the ID.
  EXPECT_EQ((*server_->store().Device("100000002"))->publicKey, "");
  TestHost upgraded(port_);
  ASSERT_EQ(TypeOf(upgraded.RegisterWithKey("100000002", theirs)), "registered");
  EXPECT_EQ((*server_->store().Device("100000002"))->publicKey, theirs.publicKey);
}

TEST_F(RendezvousServerTest, NewDeviceIDsAreRationedPerSourceAndAccountAcrossConnections) {
  // The two limits differ so that each can be reached by itself: the account's two come first,
  // then the source's three.
  options_.hub.newDevicesPerSource = {3, 6, 12};
  options_.hub.newDevicesPerAccount = 2;
  Start();
  const std::string token = Account("alice").first;
  // Returns the error text on a refusal and the message type otherwise. The host goes out of scope
  // on return, so each call is one complete connection.
  auto registerOnce = [&](const std::string& deviceId, const std::string& tokenToUse) {
    TestHost host(port_);
    host.Register(deviceId, tokenToUse);
    auto answer = host.NextNotPing();
    return TypeOf(answer) == "error" ? (*answer)["error"].get<std::string>() : TypeOf(answer);
  };
  // Each a connection of its own: a fresh connection brings no fresh
  // allowance.
  EXPECT_EQ(registerOnce("200000001", token), "registered");
  EXPECT_EQ(registerOnce("200000002", token), "registered");
  EXPECT_EQ(registerOnce("200000003", token), kTooManyNewDevices) << "the account's ration";
  // The same ID passes without the account, as the source's third new one. The refusal just before
  // cannot have counted against the source, or this would have been its fourth.
  EXPECT_EQ(registerOnce("200000003", ""), "registered");
  EXPECT_EQ(registerOnce("200000004", ""), kTooManyNewDevices) << "the source's ration";
  // IDs the server knows are not new.
  EXPECT_EQ(registerOnce("200000001", token), "registered");
  EXPECT_EQ(registerOnce("200000003", ""), "registered");
  // A refused registration leaves no record behind; otherwise the ID would count as known the next
  // time.
  EXPECT_FALSE(*server_->store().Device("200000004"));
}

TEST_F(RendezvousServerTest, IDsUnusedForTheirLifetimeAreForgottenWithTheirKeys) {
  // With a lifetime of one millisecond a record is overdue almost as soon as its host has left,
  // and the short sweeps remove it within the test. Only being connected can keep the other
  // record.
  options_.hub.deviceLifetime = 1ms;
  options_.hub.expirySweepInterval = 20ms;
  options_.hub.sweepInterval = 20ms;
  Start();
  const auto key = NewKey();
  {
    TestHost gone(port_);
    ASSERT_EQ(TypeOf(gone.RegisterWithKey("300000001", key)), "registered");
  }
  TestHost staying(port_);
  ASSERT_EQ(TypeOf(staying.RegisterWithKey("300000002", key)), "registered");
  // The sweep runs on its own timer, so the record is polled for. Asking for ok() as well tells a
  // record that is gone from a store that failed to answer.
  EXPECT_TRUE(Eventually([&] {
    auto record = server_->store().Device("300000001");
    return record.ok() && !*record;
  }));
  // A connected host keeps its ID however long it stays.
  EXPECT_TRUE(Eventually([&] {
    auto record = server_->store().Device("300000002");
    return record.ok() && *record && (*record)->lastSeenAt > 0;
  }));
  auto kept = server_->store().Device("300000002");
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->publicKey, key.publicKey);
  // The forgotten ID is free for another installation.
  TestHost other(port_);
  // A new key is accepted for the ID, which shows that the old binding went away with the record.
  ASSERT_EQ(TypeOf(other.RegisterWithKey("300000001", NewKey())), "registered");
}

TEST_F(RendezvousServerTest, PairingHidesWhichIDsExistAndChecksTheControllersKey) {
  Start();
  const auto controllerKey = NewKey();
  const auto otherKey = NewKey();
  {
    // Binds 400000009 to the controller's key. The block then ends both connections: the binding
    // has to hold while its host is offline, and 400000002 has to be known but away.
    TestHost controller(port_);
    ASSERT_EQ(TypeOf(controller.RegisterWithKey("400000009", controllerKey)), "registered");
    TestHost left(port_);
    ASSERT_TRUE(left.Register("400000002"));
    ASSERT_EQ(TypeOf(left.NextNotPing()), "registered");
  }
  ASSERT_TRUE(HostGone("400000002"));
  // An ID never seen and one whose host is offline: the same answer.
  Answer unknown = CallJSON("POST", "/api/pair", PairBody("499999999"));
  Answer offline = CallJSON("POST", "/api/pair", PairBody("400000002"));
  // Status and body are both compared, since a difference in either would tell a caller that the
  // ID exists.
  EXPECT_EQ(unknown.status, offline.status);
  EXPECT_EQ(unknown.body, offline.body);

  TestHost host(port_);
  ASSERT_TRUE(host.Register("400000001"));  // its registration carries a PIN hash of 'a's
  ASSERT_TRUE(host.NextOf("registered"));
  // Takes the signing key apart from the key shown, so that a row can pair a public key with a
  // signature it does not match. The signed text covers the target, the controller's ID and the
  // offer, so a signature holds for that one pairing.
  auto signedBody = [&](const std::string& controllerId, const base::ed25519::KeyPair& key,
                        const std::string& signer) {
    Value body = PairBody("400000001", "", controllerId);
    body["controllerPublicKey"] = key.publicKey;
    body["controllerSignature"] = *base::ed25519::Sign(
        signer, protocol::PairProofText("400000001", controllerId, "v=0 offer"));
    return body;
  };
  // A bound controller ID is claimed only with its key and a valid signature.
  struct Refused {
    std::string what;
    Value body;
  };
  const Refused refused[] = {
      {"no key", PairBody("400000001", "", "400000009")},
      {"another key", signedBody("400000009", otherKey, otherKey.privateKeyPEM)},
      {"a forged signature", signedBody("400000009", controllerKey, otherKey.privateKeyPEM)},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    // Called directly rather than through Pair, because the refusal needs nothing from the host.
    Answer answer = CallJSON("POST", "/api/pair", c.body);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.Error(), kControllerBoundElsewhere);
  }

  // forwarded tells whether the key and signature reach the host, verified whether the server
  // vouches for the controller's ID.
  struct Relayed {
    std::string what;
    Value body;
    bool forwarded, verified;
  };
  // The server has no key on record for 400000008. A signature that fits the key shown is passed
  // on unverified; one that does not is left out together with the key, and the pairing goes ahead
  // without them.
  const Relayed relayed[] = {
      {"the bound key", signedBody("400000009", controllerKey, controllerKey.privateKeyPEM), true,
       true},
      {"a key of an unbound ID", signedBody("400000008", otherKey, otherKey.privateKeyPEM), true,
       false},
      {"a bad signature for an unbound ID",
       signedBody("400000008", otherKey, controllerKey.privateKeyPEM), false, false},
  };
  for (const Relayed& c : relayed) {
    SCOPED_TRACE(c.what);
    // The request stays open until the host replies, so the offer has to be read and answered
    // before get() is called; the other way round it would wait for its timeout.
    auto answer = Pair(c.body);
    auto offer = host.NextOf("offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->value("controllerPublicKey", ""),
              c.forwarded ? c.body["controllerPublicKey"].get<std::string>() : "");
    EXPECT_EQ(offer->value("controllerSignature", ""),
              c.forwarded ? c.body["controllerSignature"].get<std::string>() : "");
    EXPECT_EQ(offer->value("controllerVerified", false), c.verified);
    // The controller's PIN hash goes to the host; the host's own never
    // leaves the server.
    EXPECT_EQ((*offer)["pinHash"], kPinHash);
    EXPECT_EQ(base::json::Write(*offer).find(std::string(64, 'a')), std::string::npos);
    ASSERT_TRUE(host.SendJSON(
        Value{{"type", "answer"}, {"requestId", (*offer)["requestId"]}, {"sdp", "v=0 answer"}}));
    Answer got = answer.get();
    EXPECT_EQ(got.status, 200) << got.Error();
    EXPECT_EQ(base::json::Write(got.body).find(std::string(64, 'a')), std::string::npos);
  }
}

TEST_F(RendezvousServerTest, PairingRelaysTheOfferAndTheAnswerByRequestID) {
  Start();
  auto [alice, aliceId] = Account("alice");
  // With false, Account gives another session of an account that exists already, as a second
  // installation of alice's would have.
  auto [aliceLaptop, aliceIdAgain] = Account("alice", false);
  auto [bob, bobId] = Account("bob");
  TestHost host(port_);
  ASSERT_TRUE(host.Register("123456789", alice));
  ASSERT_TRUE(host.NextOf("registered"));
  // 555555555 is bob's, so alice's controller cannot call itself that.
  TestHost bobsHost(port_);
  ASSERT_TRUE(bobsHost.Register("555555555", bob));
  ASSERT_TRUE(bobsHost.NextOf("registered"));

  struct Case {
    std::string what;
    std::string token;
    std::string controllerDevice;
    bool sameAccount;
    std::string userId, username, shownDevice;
  };
  // shownDevice is what the host gets to see. 555555555 belongs to bob, so alice's claim to it is
  // blanked while she herself is still named; 777777777 has no owner and is passed on as given. A
  // token the server does not know counts as no account and does not stop the pairing.
  const Case cases[] = {
      {"alice from another installation", aliceLaptop, "666666666", true, aliceId, "alice",
       "666666666"},
      {"bob", bob, "555555555", false, bobId, "bob", "555555555"},
      {"alice naming bob's device", aliceLaptop, "555555555", true, aliceId, "alice", ""},
      {"someone without account", "", "777777777", false, "", "", "777777777"},
      {"a token the server does not know", "forged", "777777777", false, "", "", "777777777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = Pair(PairBody("123456789", c.token, c.controllerDevice));
    auto offer = host.NextOf("offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["sdp"], "v=0 offer");
    EXPECT_EQ((*offer)["pinHash"], kPinHash);
    EXPECT_EQ(offer->value("sameAccount", false), c.sameAccount);
    EXPECT_EQ(offer->value("controllerUserId", ""), c.userId);
    EXPECT_EQ(offer->value("controllerUsername", ""), c.username);
    EXPECT_EQ(offer->value("controllerDeviceId", ""), c.shownDevice);
    std::string requestId = (*offer)["requestId"].get<std::string>();
    EXPECT_GE(requestId.size(), 32u);

    // Another host cannot answer for this one.
    ASSERT_TRUE(bobsHost.SendJSON(
        Value{{"type", "answer"}, {"requestId", requestId}, {"sdp", "v=0 forged"}}));
    ASSERT_TRUE(
        host.SendJSON(Value{{"type", "answer"}, {"requestId", requestId}, {"sdp", "v=0 answer"}}));
    Answer got = answer.get();
    EXPECT_EQ(got.status, 200) << got.Error();
    // Had bob's answer been taken for this request, the SDP here would read "v=0 forged".
    EXPECT_EQ(got.body, (Value{{"sdp", "v=0 answer"}}));
  }

  // The host's refusal reaches the controller as it was written.
  auto refused = Pair(PairBody("123456789"));
  auto offer = host.NextOf("offer");
  ASSERT_TRUE(offer);
  ASSERT_TRUE(host.SendJSON(Value{{"type", "answer"},
                                  {"requestId", (*offer)["requestId"]},
                                  {"error", "连接密码错误或已变更"}}));
  Answer got = refused.get();
  // A refusal by the host is a 403, apart from the 404 and 504 for hosts that are away or silent.
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.Error(), "连接密码错误或已变更");
}

TEST_F(RendezvousServerTest, PairingEndsWhenTheHostIsSilentGoneOrAway) {
  // Replaces a wait of 30 seconds, so that the silent host's case ends quickly.
  options_.api.pairTimeout = 300ms;
  Start();
  {
    TestHost host(port_);
    ASSERT_TRUE(host.Register("123456789"));
    ASSERT_TRUE(host.NextOf("registered"));

    auto silent = Pair(PairBody("123456789"));
    // The offer has arrived, so the 504 that follows comes from the host's silence and not from a
    // request that never reached it.
    ASSERT_TRUE(host.NextOf("offer"));
    Answer timedOut = silent.get();
    EXPECT_EQ(timedOut.status, 504);
    EXPECT_EQ(timedOut.Error(), kDeviceAnswerTimeout);
  }
  // Known, but not connected.
  ASSERT_TRUE(HostGone("123456789"));
  Answer offline = CallJSON("POST", "/api/pair", PairBody("123456789"));
  EXPECT_EQ(offline.status, 404);
  EXPECT_EQ(offline.Error(), kDeviceOffline);
}

TEST_F(RendezvousServerTest, AHostThatLeavesEndsItsPairingsAtOnce) {
  Start();
  // Held by pointer so that the host can leave in the middle of the test, while the pairing waits.
  auto host = std::make_unique<TestHost>(port_);
  ASSERT_TRUE(host->Register("123456789"));
  ASSERT_TRUE(host->NextOf("registered"));
  auto waiting = Pair(PairBody("123456789"));
  // The pairing has to be waiting on the host before it leaves; a host gone earlier would give the
  // same 404 without testing this.
  ASSERT_TRUE(host->NextOf("offer"));
  auto start = std::chrono::steady_clock::now();
  host.reset();
  Answer answer = waiting.get();
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.Error(), kDeviceOffline);
  // Well before the 30-second wait for an answer would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(RendezvousServerTest, HostsOfAnAccountHearOfEachOtherAndOfBookChanges) {
  Start();
  // Three sessions of one account: the first two each carry a host, and the third has none, so
  // that an upload can come from outside both.
  auto [alice1, aliceId] = Account("alice");
  auto [alice2, aliceId2] = Account("alice", false);
  auto [alice3, aliceId3] = Account("alice", false);
  auto [bob, bobId] = Account("bob");
  TestHost first(port_), bobs(port_), second(port_);
  ASSERT_TRUE(first.Register("100000001", alice1, "first"));
  ASSERT_TRUE(first.NextOf("registered"));
  ASSERT_TRUE(bobs.Register("100000003", bob, "bob's"));
  ASSERT_TRUE(bobs.NextOf("registered"));
  ASSERT_TRUE(second.Register("100000002", alice2, "second"));
  ASSERT_TRUE(second.NextOf("registered"));

  auto online = first.NextOf("device_online");
  ASSERT_TRUE(online);
  // Compares the whole message; the order of an object's keys makes no difference.
  EXPECT_EQ(*online, (Value{{"deviceId", "100000002"},
                            {"deviceName", "second"},
                            {"ownerUserId", aliceId},
                            {"type", "device_online"},
                            {"userId", aliceId}}));
  // Re-registering with new values (a PIN change) is no new arrival.
  ASSERT_TRUE(second.Register("100000002", alice2, "second"));
  ASSERT_TRUE(second.NextOf("registered"));

  // A book uploaded by a third installation reaches both hosts; one
  // uploaded from the second host's session reaches only the first.
  Value book = {
      {"groups", Value::array({Value{
                     {"id", "work"}, {"name", "Work"}, {"createdAt", "2026-01-01T00:00:00Z"}}})},
      {"devices", Value::array({Value{{"deviceId", "100000002"},
                                      {"remark", "desk"},
                                      {"groupId", "work"},
                                      {"pinned", true},
                                      {"sameAccount", true},
                                      {"lastConnectedAt", 5}}})}};
  Answer synced = CallJSON("POST", "/api/user/devices/sync", book, alice3);
  ASSERT_EQ(synced.status, 200) << synced.Error();
  EXPECT_EQ(synced.body, book);
  for (TestHost* host : {&first, &second}) {
    auto push = host->NextOf("account_devices");
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["userId"], aliceId);
    EXPECT_EQ((*push)["groups"], book["groups"]);
    EXPECT_EQ((*push)["devices"], book["devices"]);
  }
  // The changed remark tells this push from the one already received.
  book["devices"][0]["remark"] = "desk 2";
  ASSERT_EQ(CallJSON("POST", "/api/user/devices/sync", book, alice2).status, 200);
  auto push = first.NextOf("account_devices");
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["devices"][0]["remark"], "desk 2");
  // The upload came from the session this host registered with, so it is not told of its own
  // change; bob's host, of another account, hears nothing either.
  EXPECT_TRUE(second.Quiet(300ms));
  EXPECT_TRUE(bobs.Quiet(300ms));
  EXPECT_EQ(Call("GET", "/api/user/devices", "", alice1).body, book);

  // A host whose session logged out hears nothing more of the account.
  ASSERT_EQ(Call("POST", "/api/auth/logout", "", alice2).status, 200);
  ASSERT_EQ(CallJSON("POST", "/api/user/devices/sync", book, alice3).status, 200);
  // The first host's push shows that the upload was announced, so the silence of the second, which
  // is still connected, comes from its ended session.
  EXPECT_TRUE(first.NextOf("account_devices"));
  EXPECT_TRUE(second.Quiet(300ms));
}

TEST_F(RendezvousServerTest, LargeBodiesAreRefusedUnreadButForAnAccountsOwnBookUpload) {
  Start();
  const std::string token = Account("alice").first;
  ASSERT_FALSE(token.empty());
  // Announced 4 MiB bodies are answered from their header alone: none of
  // the body is sent, so an answer means none was waited for.
  struct Case {
    std::string target, token;
    int status;
  };
  // The status shows what each route looks at first. Pairing, login and registration refuse the
  // announced length with 400; a book upload without a valid token gets its 401 whatever the
  // length; a logout has no use for a body and succeeds.
  const Case cases[] = {
      {"/api/pair", "", 400},
      {"/api/auth/login", "", 400},
      {"/api/auth/register", "", 400},
      {"/api/user/devices/sync", "", 401},
      {"/api/user/devices/sync", "forged", 401},
      {"/api/auth/logout", token, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.token.substr(0, 6));
    RawClient client(port_);
    ASSERT_TRUE(client.Send(Post(c.target, kMaxDeviceBookBytes, c.token)));
    // A server waiting for the body would send nothing, and the read would end at the guard with
    // status 0.
    EXPECT_EQ(client.Status(), c.status);
  }
  // The same, sent in chunks, is cut off where the route's limit is passed.
  RawClient chunked(port_);
  ASSERT_TRUE(
      chunked.Send("POST /api/pair HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // A chunk's size is written in hexadecimal: 8000 is 32768 bytes, and three chunks make 98304.
  std::string chunk = "8000\r\n" + std::string(0x8000, ' ') + "\r\n";
  // The results are ignored because the server may close while later chunks are still being sent.
  // No closing chunk follows, so the answer cannot have waited for the end of the body.
  for (int i = 0; i < 3; ++i) chunked.Send(chunk);
  EXPECT_EQ(chunked.Status(), 400);

  // A logged-in account's book upload may be large.
  const std::string owner = Account("bob").first;
  const std::string book = LargeBook(100);
  // Makes sure that the book is over the ordinary limit; a smaller one would pass without showing
  // that uploads have their own.
  ASSERT_GT(book.size(), kMaxRequestBytes);
  Answer stored = Call("POST", "/api/user/devices/sync", book, owner);
  EXPECT_EQ(stored.status, 200) << stored.Error();
  EXPECT_EQ(stored.body["devices"].size(), 100u);
}

TEST_F(RendezvousServerTest, BookUploadsAreOneAtATimeRationedAndBuiltOnlyWhenSmall) {
  options_.api.bookUploadsPerAccount = {3, std::chrono::minutes(10), 100};
  Start();
  const std::string token = Account("alice").first;
  const std::string small = R"({"groups":[],"devices":[]})";
  const std::string book = LargeBook(100);

  // One upload under way: a second of the same account is refused, one of
  // another account is not.
  RawClient slow(port_);
  std::string head = Post("/api/user/devices/sync", book.size(), token);
  // The header text ends in two line breaks, and inserting before the last one puts this line
  // ahead of the blank line that ends the header.
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(slow.Send(head));
  // The header has been read (and the upload's place taken) once the
  // server asks for the body.
  ASSERT_EQ(slow.Status(), 100);
  // Half the book keeps the upload open while the others are tried.
  ASSERT_TRUE(slow.Send(book.substr(0, book.size() / 2)));
  Answer second = Call("POST", "/api/user/devices/sync", small, token);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.Error(), kBookUploadsLimited);
  EXPECT_EQ(Call("POST", "/api/user/devices/sync", small, Account("bob").first).status, 200);
  ASSERT_TRUE(slow.Send(book.substr(book.size() / 2)));
  EXPECT_EQ(slow.Status(), 200);

  // A text within the size limit that would build far more values than
  // any valid book: refused before it is built.
  const std::string carol = Account("carol").first;
  std::string many = R"({"groups":[],"devices":[)";
  // 200000 empty arrays and the commas between them take 599,999 bytes, far below the 4 MiB an
  // upload may have, so it is the number of values that is refused.
  for (int i = 0; i < 200000; ++i) many += i ? ",[]" : "[]";
  many += "]}";
  Answer tooMany = Call("POST", "/api/user/devices/sync", many, carol);
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.Error(), "device book too large");
  // One level more than allowed even before the object around it is counted. The brackets are
  // balanced, so the text is valid JSON and the refusal is about depth.
  std::string deep(kMaxBookDepth + 1, '[');
  deep += std::string(kMaxBookDepth + 1, ']');
  EXPECT_EQ(Call("POST", "/api/user/devices/sync", R"({"groups":)" + deep + "}", carol).Error(),
            "device book too large");

  // Three uploads in the window; the fourth waits (the refused one above
  // did not count).
  EXPECT_EQ(Call("POST", "/api/user/devices/sync", small, token).status, 200);
  EXPECT_EQ(Call("POST", "/api/user/devices/sync", small, token).status, 200);
  // The slow upload was the first to count and the two small ones just above the second and third,
  // which leaves nothing for this one.
  EXPECT_EQ(Call("POST", "/api/user/devices/sync", small, token).status, 429);
}

TEST_F(RendezvousServerTest, BadRequestsChangeNothingStored) {
  Start();
  auto [token, userId] = Account("alice");
  Value book = {{"groups", Value::array()},
                {"devices", Value::array({Value{{"deviceId", "100000002"}, {"remark", "desk"}}})}};
  ASSERT_EQ(CallJSON("POST", "/api/user/devices/sync", book, token).status, 200);
  {
    TestHost host(port_);
    ASSERT_TRUE(host.Register("100000001", token));
    ASSERT_TRUE(host.NextOf("registered"));
  }
  // The snapshot is taken once the host has left, so that its departure cannot be the cause of a
  // later difference.
  ASSERT_TRUE(HostGone("100000001"));
  const std::string before = Dump();
  // Makes sure that the snapshot holds the stored book; an empty one would equal itself after any
  // request.
  ASSERT_NE(before.find("100000002"), std::string::npos);

  struct Case {
    std::string method, target, body, token;
  };
  // 5 << 20 is 5,242,880 spaces, more than the 4,194,304 bytes an upload may have. The JSON is
  // valid, so the size is what is wrong with it.
  const std::string huge = R"({"groups":[],"devices":[)" + std::string(5 << 20, ' ') + "]}";
  const Case cases[] = {
      {"POST", "/api/user/devices/sync", R"({"groups":[],"devices":[]})", ""},
      {"POST", "/api/user/devices/sync", R"({"groups":[],"devices":[]})", "forged"},
      {"POST", "/api/user/devices/sync", huge, token},
      {"POST", "/api/user/devices/sync", R"({"groups":[],"devices":[)", token},
      {"POST", "/api/user/devices/sync", R"({"groups":[],"devices":[{"deviceId":""}]})", token},
      {"POST", "/api/user/devices/sync", R"({"groups":"x"})", token},
      {"POST", "/api/user/devices/sync", "[]", token},
      {"POST", "/api/auth/register", R"({"username":"","password":"long enough"})", ""},
      {"POST", "/api/auth/register", R"({"username":"mallory","password":"short"})", ""},
      {"POST", "/api/auth/register", R"({"username":"mallory"})", ""},
      {"POST", "/api/auth/register", "{" + std::string(70000, ' ') + "}", ""},
      {"POST", "/api/auth/logout", "", "forged"},
      {"POST", "/api/pair", base::json::Write(PairBody("100000001")), "forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
    Answer answer = Call(c.method, c.target, c.body, c.token);
    EXPECT_GE(answer.status, 400);
    // Compared after each request, so that the trace names the one that changed something.
    EXPECT_EQ(Dump(), before);
  }
  // Hosts' broken messages neither.
  for (const std::string& text :
       {std::string(R"({"type":"register","deviceId":"100000001","token":"forged"})"),
        std::string(R"({"type":"register","deviceId":"1000000010","token":")") + token + "\"}",
        std::string(R"({"type":"answer","requestId":"x","sdp":"y"})")}) {
    // The three messages are a known ID with a token the server does not know, an ID of ten digits
    // with a valid token, and an answer to a request that was never made, from a connection that
    // never registered.
    TestHost host(port_);
    ASSERT_TRUE(host.Send(text));
    // The result is ignored, as this does not ask whether the server hangs up. The wait gives it
    // up to half a second to act on the message before the store is compared.
    host.Closed(500ms);
  }
  EXPECT_EQ(Dump(), before);
}

}  // namespace
}  // namespace velto::rendezvous
