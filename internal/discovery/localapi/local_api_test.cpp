/*
 * Drives the local HTTP API's handler in process, with requests and responses built by hand, and
 * checks statuses, JSON text, headers and what is left in the configuration. A test first adjusts
 * the fixture's options, and the first request then builds the handler from them; later changes to
 * the options need the handler to be dropped so that it is built anew. Offers that pass the checks
 * end in a fake session manager, which records them and can hold them back on their threads. Time
 * comes from a clock the tests move by hand, so windows and lockouts end without sleeping. A few
 * tests call the header parsing rules and the offer limiter directly, with no handler between.
 */
#include "internal/discovery/localapi/local_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/ed25519.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/discovery/config/config_test_env.h"
#include "internal/discovery/localapi/local_api_rules.h"
#include "internal/protocol/compact_sdp.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/host_busy.h"
#include "internal/protocol/pin_hash.h"

namespace velto::discovery {
namespace {

namespace json = base::json;
using base::Error;
using net::http::ServerRequest;
using net::http::ServerResponse;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The request builders write this number into their Host headers as plain text, so changing it
// here alone would turn local requests into refused ones.
constexpr int kPort = 19384;
// The same refusal text is expected for a request from elsewhere and for one from another user of
// this machine.
constexpr std::string_view kPageOnly =
    "local API requires a localhost request and local page origin";

// A session manager that answers every offer with "answer:" + offer, or as
// told; it can hold offers until released, to fill the pending slots.
class FakePeers : public OfferAcceptor {
 public:
  // Recorded as external, so the externals list cannot tell a call made here from a direct call
  // with external set to true.
  base::Result<std::string> AcceptOffer(const std::string& sdp) override {
    return AcceptAuthorizedOffer(sdp, true);
  }
  // The arrival is counted and announced before the wait, which lets a test learn that offers have
  // piled up here. Waiting gives up mu, so further offers can enter while earlier ones are held.
  base::Result<std::string> AcceptAuthorizedOffer(const std::string& sdp, bool external) override {
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    // With hold false the condition is met at once and the call does not block.
    changed.wait(lock, [&] { return !hold; });
    --waiting;
    // Recorded after the hold ends and before the refusal is looked at: a held offer is not in the
    // list yet, and a refused one is.
    offers.push_back(sdp);
    externals.push_back(external);
    if (refusal) return refusal;
    return "answer:" + sdp;
  }
  int ConnectedClients() override { return 1; }
  std::vector<HostMonitor> Monitors() override { return {{0, "DP-1", 0, 0, 1920, 1080, true}}; }
  // Read without taking mu, which is why busy is atomic while the state used during an offer
  // relies on the lock.
  bool Busy() override { return busy; }

  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    // Held offers and a test in WaitForWaiting share one condition variable, so waking a single
    // waiter could leave the others asleep.
    changed.notify_all();
  }
  // False when fewer offers are waiting after a generous hang guard.
  bool WaitForWaiting(int count) {
    // Counts offers that are inside the call right now, not those that have passed through:
    // waiting goes down again once an offer is let go.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= count; });
  }

  std::mutex mu;
  std::condition_variable changed;
  bool hold = false;
  int waiting = 0;
  std::atomic<bool> busy{false};
  // An empty Error converts to false and means the offer is answered; a set one is returned in
  // place of the answer.
  Error refusal;
  std::vector<std::string> offers;
  std::vector<bool> externals;
};

// Gives each test a configuration with the PIN 123456, a fresh fake session manager and options
// that refer back to this object. The callbacks read the fixture's members when they are called,
// so clock and clientIsSameUser may be changed after the handler is built.
class LocalAPITest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the PIN was
    // stored.
    ASSERT_FALSE(config->SetPIN("123456"));
    peers = std::make_shared<FakePeers>();
    options.Config = config;
    options.Peers = peers;
    options.Port = kPort;
    options.Hostname = "studio";
    options.LANAddresses = [] { return std::vector<std::string>{"192.168.1.5"}; };
    // Returns the member's current value at each call, so "clock += 60s" ages the windows of a
    // handler that already exists.
    options.Now = [this] { return clock; };
    // The requests below are made up, with no socket behind them; the
    // system's socket table is asked in linux/local_api_user_test.cpp.
    options.SameUser = [this](std::string_view remote) {
      seenRemote = std::string(remote);
      return clientIsSameUser;
    };
  }

  // Builds the handler at the first call and returns the same one afterwards, which keeps its rate
  // and lockout counts across the requests of a test. The check is not guarded by a lock, so tests
  // with several threads call this once before starting them.
  net::http::Handler& Handler() {
    if (!handler) {
      auto made = NewHandler(options);
      EXPECT_TRUE(made.ok());
      handler = *made;
    }
    return handler;
  }

  // A request as a page of this machine sends it.
  static ServerRequest Local(std::string method, std::string path, std::string body = "") {
    ServerRequest request;
    request.method = std::move(method);
    // Assignment runs from right to left: target takes the moved text and path then copies it, so
    // both hold the same path.
    request.path = request.target = std::move(path);
    request.body = std::move(body);
    request.remoteAddress = "127.0.0.1:50000";
    // Names the port in kPort and carries no Origin header, which the local-page rule accepts as a
    // request sent by no page.
    request.headers = {{"Host", "localhost:19384"}};
    return request;
  }
  // Differs from Local in both the remote address and the Host header, so either one alone would
  // make it a foreign request. The default address is the same at each call, so repeated offers in
  // one test count against a single source.
  static ServerRequest FromLAN(std::string method, std::string path, std::string body = "",
                               std::string address = "192.168.1.20:40000") {
    ServerRequest request = Local(std::move(method), std::move(path), std::move(body));
    request.remoteAddress = std::move(address);
    request.headers = {{"Host", "192.168.1.5:19384"}};
    return request;
  }
  // Goes through the JSON writer so that line breaks or quotes in the arguments are escaped.
  static std::string Offer(std::string_view pin, std::string_view sdp) {
    return json::Write(json::Value{{"pin", pin}, {"sdp", sdp}});
  }

  // Runs the handler on the calling thread and returns when it is done, so effects on the
  // configuration and the fake can be checked straight after.
  ServerResponse Serve(const ServerRequest& request) {
    ServerResponse response;
    Handler()(request, response);
    return response;
  }
  // Also checks the newline that ends a JSON answer. Text that does not parse fails the test and
  // yields a null value, so the caller does not read a failed result.
  static json::Value Body(const ServerResponse& response) {
    EXPECT_TRUE(response.body.ends_with("\n")) << response.body;
    auto parsed = json::Parse(response.body);
    EXPECT_TRUE(parsed.ok()) << response.body;
    return parsed.ok() ? *parsed : json::Value();
  }
  // An answer without an error field gives an empty string, but it must still be JSON: a
  // plain-text or empty body fails inside Body.
  static std::string ErrorText(const ServerResponse& response) {
    json::Value body = Body(response);
    return body.contains("error") ? body["error"].get<std::string>() : "";
  }
  // Returns the first header whose name matches without regard to case. A missing header and one
  // with an empty value look the same to the caller.
  static std::string HeaderOf(const ServerResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
      if (json::KeysMatch(key, name)) return value;
    }
    return "";
  }
  // Keys come in the order the value yields them. The tests compare them with ElementsAre, which
  // checks order and refuses extras, so a field added to an answer must be added to the expected
  // list as well.
  static std::vector<std::string> Keys(const json::Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }

  std::shared_ptr<Config> config;
  std::shared_ptr<FakePeers> peers;
  HTTPOptions options;
  // Empty until the first request. Setting it to nullptr makes the next request build a handler
  // from the options as they are then.
  net::http::Handler handler;
  // Starts at the real time but stands still until a test moves it, so a slow run cannot let a
  // window expire.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  bool clientIsSameUser = true;
  std::string seenRemote;
};

TEST(LocalAuthorityTest, Cases) {
  struct Case {
    std::string_view authority;
    std::optional<std::string> port;
  };
  // An empty port means the authority is local but names no port, while nullopt means it is not
  // accepted at all. The port comes back as written: 019384 keeps its leading zero. 0 and 65536
  // lie just outside the range 1-65535, and a colon with no digits after it is refused rather than
  // read as no port.
  const Case cases[] = {
      {"localhost", ""},
      {"LocalHost:19384", "19384"},
      {"127.0.0.1:1", "1"},
      {"[::1]:19384", "19384"},
      {"[::1]", ""},
      {"::1", ""},
      {"127.0.0.1:019384", "019384"},
      {"localhost:0", std::nullopt},
      {"localhost:65536", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost:+80", std::nullopt},
      {"127.0.0.2", std::nullopt},
      {"example.com:19384", std::nullopt},
      {"localhost.evil.com", std::nullopt},
      {"", std::nullopt},
      {"[::1", std::nullopt},
      {"0:0:0:0:0:0:0:1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localAuthority(c.authority), c.port) << c.authority;
  }
}

TEST(LocalPageTest, Cases) {
  struct Case {
    std::string_view remote;
    std::string_view host;
    std::optional<std::string_view> origin;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "localhost:19384", std::nullopt, true},
      {"[::1]:5000", "[::1]:19384", std::nullopt, true},
      {"127.0.0.1:5000", "localhost", "", true},
      {"127.0.0.1:5000", "127.0.0.1:19384", "http://localhost:19384", true},
      {"127.0.0.1:5000", "127.0.0.1:19384", "HTTP://[::1]:19384", true},
      // Remote address.
      {"192.168.1.20:5000", "localhost:19384", std::nullopt, false},
      {"127.0.0.2:5000", "localhost:19384", std::nullopt, false},
      {"garbage", "localhost:19384", std::nullopt, false},
      // Host header: a DNS-rebinding page names its own host.
      {"127.0.0.1:5000", "attacker.example:19384", std::nullopt, false},
      {"127.0.0.1:5000", "localhost:8080", std::nullopt, false},
      {"127.0.0.1:5000", "", std::nullopt, false},
      // Origin: another port, another host, or more than an origin.
      {"127.0.0.1:5000", "localhost:19384", "http://localhost:8080", false},
      {"127.0.0.1:5000", "localhost:19384", "http://localhost", false},
      {"127.0.0.1:5000", "localhost:19384", "https://evil.example", false},
      {"127.0.0.1:5000", "localhost:19384", "null", false},
      {"127.0.0.1:5000", "localhost:19384", "http://localhost:19384/", false},
      {"127.0.0.1:5000", "localhost:19384", "http://localhost:19384?", false},
      {"127.0.0.1:5000", "localhost:19384", "http://u@localhost:19384", false},
      {"127.0.0.1:5000", "localhost:19384", "ftp://localhost:19384", false},
  };
  for (const Case& c : cases) {
    ServerRequest request;
    request.remoteAddress = c.remote;
    request.headers = {{"Host", std::string(c.host)}};
    // The header is left out altogether for nullopt, which keeps that case apart from an Origin
    // that is present but empty.
    if (c.origin) request.headers.emplace_back("Origin", std::string(*c.origin));
    EXPECT_EQ(isLocalPage(request, kPort), c.local)
        << c.remote << " host=" << c.host << " origin=" << c.origin.value_or("(none)");
  }
  // The default ports of the schemes count.
  ServerRequest request;
  request.remoteAddress = "127.0.0.1:5000";
  // With no port written, http stands for 80 and https for 443, so these origins match an API on
  // exactly those ports.
  request.headers = {{"Host", "localhost"}, {"Origin", "http://localhost"}};
  EXPECT_TRUE(isLocalPage(request, 80));
  request.headers = {{"Host", "localhost"}, {"Origin", "https://localhost"}};
  EXPECT_TRUE(isLocalPage(request, 443));
}

// Another user of the machine reaches the same loopback address with the
// same headers; only the owner of the client's socket tells them apart.
TEST_F(LocalAPITest, LocalRoutesServeOnlyThisUser) {
  // The one thing changed from a request that would be served: address, Host header and Origin are
  // those of a local page.
  clientIsSameUser = false;
  const std::string before = config->Snapshot().signalServer;
  struct Case {
    std::string_view method, path, body;
  };
  // Reads and writes are both tried. The PIN write carries six digits, so it would take effect if
  // the user check let it through, and the checks after the loop would see the change.
  const Case cases[] = {
      {"GET", "/api/local/state", ""},
      {"POST", "/api/local/signal-config", R"({"signalServer":"ws://attacker.example/ws"})"},
      {"POST", "/api/local/pin", R"({"pin":"000000"})"},
      {"POST", "/api/local/account", R"({"token":"stolen"})"},
      {"GET", "/api/local/recent", ""},
  };
  for (const Case& c : cases) {
    ServerResponse response =
        Serve(Local(std::string(c.method), std::string(c.path), std::string(c.body)));
    EXPECT_EQ(response.status, 403) << c.path;
    EXPECT_EQ(ErrorText(response), kPageOnly) << c.path;
    EXPECT_EQ(response.body.find("123456"), std::string::npos) << c.path;
  }
  EXPECT_EQ(seenRemote, "127.0.0.1:50000");
  EXPECT_EQ(config->Snapshot().signalServer, before);
  EXPECT_EQ(config->PIN(), "123456");
  // What the LAN may read stays open to everyone.
  EXPECT_EQ(Serve(Local("GET", "/api/info")).status, 200);
  // The offer is judged by its PIN and not by who owns the client's socket, so it is answered
  // although clientIsSameUser is still false.
  EXPECT_EQ(Serve(Local("POST", "/api/signal/offer", Offer("123456", "v=0"))).status, 200);
}

TEST_F(LocalAPITest, LocalRoutesServeOnlyLocalPages) {
  ServerResponse fromLAN = Serve(FromLAN("GET", "/api/local/state"));
  EXPECT_EQ(fromLAN.status, 403);
  EXPECT_EQ(ErrorText(fromLAN), kPageOnly);
  // Refusals carry the CORS headers too, not just answers that succeed.
  EXPECT_EQ(HeaderOf(fromLAN, "Access-Control-Allow-Origin"), "*");

  ServerRequest otherOrigin = Local("GET", "/api/local/state");
  // A page served from another port of this machine is a different origin and gets no access to
  // the local routes.
  otherOrigin.headers.emplace_back("Origin", "http://localhost:3000");
  EXPECT_EQ(Serve(otherOrigin).status, 403);

  ServerResponse state = Serve(Local("GET", "/api/local/state"));
  ASSERT_EQ(state.status, 200);
  json::Value body = Body(state);
  // This answer holds the PIN and the account token, which is why its route is held to local pages
  // while /api/info is open to the LAN.
  EXPECT_THAT(Keys(body),
              ElementsAre("authToken", "deviceId", "lanIps", "monitors", "pin", "pinLockedUntil",
                          "recentConnections", "signalConnected", "signalServer", "signalingPort",
                          "theme", "userId", "username", "version", "wechatBound"));
  EXPECT_EQ(body["pin"], "123456");
  EXPECT_EQ(body["pinLockedUntil"], 0) << "no lockout under way";
  EXPECT_EQ(body["deviceId"], config->Snapshot().deviceId);
  EXPECT_EQ(body["signalingPort"], kPort);
  EXPECT_EQ(body["signalConnected"], false);
  EXPECT_EQ(HeaderOf(state, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(HeaderOf(state, "Cache-Control"), "no-store");
}

TEST_F(LocalAPITest, InfoDescribesTheHostToAnyone) {
  // HEAD is routed like GET, and the handler fills in the same body, which the checks below read.
  ServerResponse response = Serve(FromLAN("HEAD", "/api/info"));
  ASSERT_EQ(response.status, 200);
  json::Value body = Body(response);
  EXPECT_THAT(Keys(body),
              ElementsAre("connectedClients", "deviceId", "hostname", "lanIps", "monitors",
                          "presets", "signalServer", "signalingPort", "version"));
  EXPECT_EQ(body["connectedClients"], 1);
  EXPECT_EQ(body["hostname"], "studio");
  EXPECT_EQ(body["lanIps"], json::Value::array({"192.168.1.5"}));
  // Compared as text because that also fixes the order of the fields. The values are those of the
  // fake's single monitor.
  EXPECT_EQ(
      json::Write(body["monitors"]),
      R"([{"index":0,"name":"DP-1","left":0,"top":0,"width":1920,"height":1080,"primary":true}])");
  ASSERT_EQ(body["presets"].size(), 4u);
  EXPECT_EQ(body["presets"][0]["name"], "fluent");
  EXPECT_EQ(body["version"], "2.0.1");
  // Searches the whole answer, so the PIN would be found under whatever field it appeared.
  EXPECT_EQ(body.dump().find("123456"), std::string::npos) << "the PIN must not leak";

  // Without a session manager the route still answers, with zero clients and an empty array, not
  // null, for the monitors.
  options.Peers = nullptr;
  handler = nullptr;
  body = Body(Serve(FromLAN("GET", "/api/info")));
  EXPECT_EQ(body["connectedClients"], 0);
  EXPECT_EQ(body["monitors"], json::Value::array());
}

TEST_F(LocalAPITest, RoutingAndCORS) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string error;
  };
  // A known path with the wrong method gets 404, the same as an unknown path. DELETE on
  // /api/local/state comes from the LAN here and still gets 404 rather than 403. OPTIONS gets an
  // empty 204 even for a path that has no route, so a browser's preflight request succeeds.
  const Case cases[] = {
      {"GET", "/api/signal/offer", 404, "unknown endpoint"},
      {"POST", "/api/info", 404, "unknown endpoint"},
      {"DELETE", "/api/local/state", 404, "unknown endpoint"},
      {"GET", "/api/nothing", 404, "unknown endpoint"},
      {"OPTIONS", "/api/signal/offer", 204, ""},
      {"OPTIONS", "/anything/else", 204, ""},
  };
  for (const Case& c : cases) {
    ServerResponse response = Serve(FromLAN(c.method, c.path));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(response), c.error) << c.path;
    }
    // ErrorText is not used for these, since it expects JSON and an empty body would fail it.
    if (c.status == 204) {
      EXPECT_EQ(response.body, "");
    }
    EXPECT_EQ(HeaderOf(response, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(HeaderOf(response, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(HeaderOf(response, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(HeaderOf(response, "Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(HeaderOf(response, "Access-Control-Max-Age"), "600");
  }

  // A path outside the API gets a plain-text 404 when no UI is set, so the body is compared
  // directly.
  ServerResponse page = Serve(FromLAN("GET", "/index.html"));
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "404 page not found\n");

  // Sets a body and no status, yet 200 is expected below. The CORS headers are expected around the
  // UI's answer as well.
  options.UI = [](const ServerRequest& request, ServerResponse& response) {
    response.body = "page " + request.path;
  };
  handler = nullptr;
  page = Serve(FromLAN("GET", "/index.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "page /index.html");
  EXPECT_EQ(HeaderOf(page, "Access-Control-Max-Age"), "600");
}

TEST_F(LocalAPITest, StrictDecoding) {
  struct Case {
    std::string path;
    std::string body;
    bool tooLarge;
    std::string error;
  };
  // The text around the 70,000 digits brings the body to 70,010 bytes, above the limit of 65,536.
  // It is sent with bodyTooLarge false, so the refusal has to come from the decoder's own size
  // check.
  const std::string big = R"({"pin":")" + std::string(70000, '1') + R"("})";
  // A second value after the first is refused instead of being ignored. On
  // /api/local/offline-offer, broken JSON, both fields and neither field share one message, so the
  // unfinished "{" is not reported as invalid JSON there.
  const Case cases[] = {
      {"/api/local/theme", R"({"theme":"light"}{"theme":"dark"})", false, "invalid JSON request"},
      {"/api/local/theme", "", false, "invalid JSON request"},
      {"/api/local/theme", R"(["light"])", false, "invalid JSON request"},
      {"/api/local/theme", R"({"theme":5})", false, "invalid JSON request"},
      {"/api/local/pin", big, false, "invalid JSON request"},
      {"/api/local/pin", "", true, "invalid JSON request"},
      {"/api/local/offline-offer", "{", false, "provide exactly one of sdp or code"},
      {"/api/local/offline-offer", R"({"sdp":"v=0","code":"VELTO1:x"})", false,
       "provide exactly one of sdp or code"},
      {"/api/local/offline-offer", R"({})", false, "provide exactly one of sdp or code"},
      {"/api/local/offline-answer", R"({"code":"VELTO1:!!"})", false, "invalid compact answer"},
      {"/api/local/offline-offer", R"({"code":"nope"})", false, "invalid compact offer"},
      {"/api/local/pin", R"({"pin":"123456","random":true})", false, "choose pin or random"},
      {"/api/local/pin", R"({"pin":"12ab56"})", false, "PIN must contain six digits"},
  };
  // Compared after the loop to show that no refused request changed the configuration, not even in
  // part.
  const ConfigData before = config->Snapshot();
  for (const Case& c : cases) {
    ServerRequest request = Local("POST", c.path, c.body);
    request.bodyTooLarge = c.tooLarge;
    ServerResponse response = Serve(request);
    // Cuts the body to 40 characters so that a failure of the 70,010-byte case does not flood the
    // output.
    EXPECT_EQ(response.status, 400) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(ErrorText(response), c.error) << c.path << " " << c.body.substr(0, 40);
  }
  EXPECT_EQ(config->Snapshot(), before);
  EXPECT_EQ(config->PIN(), "123456");

  // Keys match without regard to case; white space may follow the value.
  ServerResponse theme = Serve(Local("POST", "/api/local/theme", "{\"THEME\":\"light\"} \n"));
  EXPECT_EQ(theme.status, 200);
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma.
  EXPECT_EQ(Body(theme), (json::Value{{"theme", "light"}}));
  EXPECT_EQ(config->Snapshot().theme, "light");
}

TEST_F(LocalAPITest, PINSignalAddressAndRecentRoutes) {
  ServerResponse set = Serve(Local("POST", "/api/local/pin", R"({"pin":"654321"})"));
  EXPECT_EQ(Body(set), (json::Value{{"pin", "654321"}}));
  ServerResponse random = Serve(Local("POST", "/api/local/pin", R"({"random":true})"));
  std::string fresh = Body(random)["pin"];
  // The digits are random, so the answer is compared with what the configuration now holds and not
  // with a fixed text.
  EXPECT_EQ(fresh, config->PIN());
  EXPECT_EQ(fresh.size(), 6u);

  ServerResponse address =
      Serve(Local("POST", "/api/local/signal-config", R"({"signalServer":"http://x"})"));
  // The http scheme is refused for the signal server, while the wss address sent next is stored
  // and returned.
  EXPECT_EQ(address.status, 400);
  EXPECT_FALSE(ErrorText(address).empty());
  address =
      Serve(Local("POST", "/api/local/signal-config", R"({"signalServer":"wss://rv.example/ws"})"));
  EXPECT_EQ(Body(address), (json::Value{{"signalServer", "wss://rv.example/ws"}}));
  EXPECT_EQ(config->Snapshot().signalServer, "wss://rv.example/ws");

  // Top-level fields, then a nested connection that replaces them.
  ServerResponse recent = Serve(Local(
      "POST", "/api/local/recent",
      R"({"id":"ignored","connection":{"id":"123456789","name":"Office","mode":"signal","lastUsed":7}})"));
  ASSERT_EQ(recent.status, 200) << recent.body;
  recent = Serve(Local("POST", "/api/local/recent",
                       R"({"id":"10.0.0.2:19384","address":"10.0.0.2:19384","mode":"direct"})"));
  // The second entry was sent without lastUsed and is expected first, with a time far above the 7
  // kept for Office.
  json::Value list = Body(recent)["recentConnections"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "10.0.0.2:19384");
  EXPECT_GT(list[0]["lastUsed"].get<int64_t>(), 0) << "a lastUsed of 0 becomes now";
  EXPECT_EQ(list[1]["name"], "Office");
  EXPECT_EQ(list[1]["lastUsed"], 7);

  recent = Serve(Local("POST", "/api/local/recent", R"({"id":"123456789","action":"remove"})"));
  list = Body(recent)["recentConnections"];
  ASSERT_EQ(list.size(), 1u);
  // The list returned by the removal must equal the one a later read gives.
  EXPECT_EQ(Body(Serve(Local("GET", "/api/local/recent")))["recentConnections"], list);

  ServerResponse refused = Serve(Local("POST", "/api/local/recent", R"({"id":""})"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorText(refused), "invalid recent connection");
}

TEST_F(LocalAPITest, AccountAndScanUseTheirServices) {
  std::string token;
  options.ImportAccount = [&](const base::Context&, std::string_view given) -> Error {
    token = given;
    // The importer's own message reaches the client word for word with status 400, unlike a scan
    // failure, whose text is replaced.
    return given == "bad" ? Error::New("账号登录已失效") : Error();
  };
  options.Scan = [](std::chrono::milliseconds window) -> base::Result<std::vector<LANHost>> {
    // Makes the scan window part of the test: any length but 1200 ms returns an error, and the
    // hosts checked below would be missing.
    if (window != 1200ms) return Error::New("wrong window");
    return std::vector<LANHost>{{"VELTO_HOST", "123456789", "den", 19384, 2, "2.0.1", "10.0.0.9"}};
  };
  ServerResponse ok = Serve(Local("POST", "/api/local/account", R"({"token":"t1"})"));
  EXPECT_EQ(Body(ok), (json::Value{{"ok", true}}));
  EXPECT_EQ(token, "t1");
  ServerResponse bad = Serve(Local("POST", "/api/local/account", R"({"token":"bad"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorText(bad), "账号登录已失效");

  json::Value hosts = Body(Serve(Local("GET", "/api/local/scan")))["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["deviceId"], "123456789");
  EXPECT_EQ(hosts[0]["address"], "10.0.0.9");

  // The client must get 503 and a fixed text, not this system message.
  options.Scan = [](std::chrono::milliseconds) -> base::Result<std::vector<LANHost>> {
    return Error::New("socket: permission denied");
  };
  handler = nullptr;
  ServerResponse unavailable = Serve(Local("GET", "/api/local/scan"));
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(ErrorText(unavailable), "LAN discovery is unavailable");
}

TEST_F(LocalAPITest, SignalOfferOutcomes) {
  struct Case {
    std::string name;
    std::string policy;
    std::string pin;
    std::string sdp;
    bool busy;
    Error refusal;
    bool withPeers;
    int status;
    std::string error;
  };
  // The cases fix the order of the checks as well as their answers. A wrong PIN with an empty SDP
  // gives 403, not 400, so the PIN is judged first. A busy host may be found by asking Busy or by
  // the acceptance failing with ErrHostBusy, and both give 409. Any other acceptance error gives a
  // fixed 400 text, so "bad sdp" does not reach the client. The two stricter policies refuse even
  // the right PIN.
  const Case cases[] = {
      {"admitted", "allow_any", "123456", "v=0 offer", false, {}, true, 200, ""},
      {"wrong PIN before the SDP",
       "allow_any",
       "000000",
       "",
       false,
       {},
       true,
       403,
       "连接密码错误或已变更"},
      {"empty SDP", "allow_any", "123456", " \n", false, {}, true, 400, "sdp is required"},
      {"busy",
       "allow_any",
       "123456",
       "v=0",
       true,
       {},
       true,
       409,
       "该设备正在被其他终端控制，请稍后再试"},
      {"busy while accepting", "allow_any", "123456", "v=0", false, protocol::ErrHostBusy(), true,
       409, "该设备正在被其他终端控制，请稍后再试"},
      {"acceptance fails", "allow_any", "123456", "v=0", false, Error::New("bad sdp"), true, 400,
       "offer could not be accepted"},
      {"no peers", "allow_any", "123456", "v=0", false, {}, false, 503, "host is unavailable"},
      {"same account only",
       "same_account_only",
       "123456",
       "v=0",
       false,
       {},
       true,
       403,
       "该设备仅允许同账号连接"},
      {"deny all", "deny_all", "123456", "v=0", false, {}, true, 403, "该设备已设置不允许任何连接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration lives on from case to case, so each one writes its own policy. Returning
    // an empty Error from the callback lets the update go ahead.
    ASSERT_FALSE(config->Update([&](ConfigData& d) {
      d.accessPolicy = c.policy;
      return Error();
    }));
    // A new fake starts with empty lists, so the check on externals sees this case's offer alone.
    // The handler must be dropped as well, or it could keep using the earlier session manager.
    peers = std::make_shared<FakePeers>();
    peers->busy = c.busy;
    peers->refusal = c.refusal;
    options.Peers = c.withPeers ? peers : nullptr;
    handler = nullptr;
    ServerResponse response = Serve(FromLAN("POST", "/api/signal/offer", Offer(c.pin, c.sdp)));
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(response), (json::Value{{"sdp", "answer:v=0 offer"}}));
      EXPECT_THAT(peers->externals, ElementsAre(true)) << "HTTP offers are always external";
    } else {
      EXPECT_EQ(ErrorText(response), c.error);
    }
  }
}

TEST_F(LocalAPITest, OfflineOfferAcceptsACodeWithoutAPIN) {
  // The CRLF line ends must survive being packed into a code and unpacked again, on the way in and
  // on the way out.
  const std::string offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  ServerResponse response =
      Serve(Local("POST", "/api/local/offline-offer",
                  json::Write(json::Value{{"code", *protocol::EncodeCompactSDP(offer)}})));
  ASSERT_EQ(response.status, 200) << response.body;
  json::Value body = Body(response);
  EXPECT_THAT(Keys(body), ElementsAre("code", "sdp"));
  EXPECT_EQ(body["sdp"], "answer:" + offer);
  EXPECT_EQ(*protocol::DecodeCompactSDP(body["code"].get<std::string>()), "answer:" + offer);

  // With an SDP nothing is accepted; the text is only encoded. A code of
  // white space counts as none.
  response = Serve(Local("POST", "/api/local/offline-offer", R"({"sdp":"v=0 mine","code":" "})"));
  body = Body(response);
  EXPECT_EQ(body["sdp"], "v=0 mine");
  EXPECT_EQ(*protocol::DecodeCompactSDP(body["code"].get<std::string>()), "v=0 mine");
  // Still the one offer from the first request, which shows that the second did not reach the
  // session manager.
  EXPECT_EQ(peers->offers.size(), 1u);

  // Turns the code made just above back into its SDP, closing the round trip between the two
  // offline routes.
  response = Serve(
      Local("POST", "/api/local/offline-answer", json::Write(json::Value{{"code", body["code"]}})));
  EXPECT_EQ(Body(response), (json::Value{{"sdp", "v=0 mine"}}));
}

TEST_F(LocalAPITest, ClientGoneBeforeAcceptanceGetsNothing) {
  // Cancelled before the request is served, as if the client had already hung up.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ServerRequest request =
      Local("POST", "/api/local/offline-offer",
            json::Write(json::Value{{"code", *protocol::EncodeCompactSDP("v=0")}}));
  request.context = ctx;
  ServerResponse response = Serve(request);
  // A status of 0 means that no answer was written, and the empty offers list shows that the
  // session manager was not asked either.
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(peers->offers.empty());
}

TEST(OfferLimiterTest, SixtyPerMinutePerSource) {
  offerLimiter limiter;
  auto start = std::chrono::steady_clock::now();
  // The window opens with the first attempt, at 1 s, and not with the limiter's creation. All
  // sixty attempts share that instant and use up the allowance.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.allow("10.0.0.1", start + 1s)) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1", start + 2s));
  EXPECT_TRUE(limiter.allow("10.0.0.2", start + 2s)) << "others keep their allowance";
  // At 60 s the window is 59 s old, so the source is still refused. At 61 s it is exactly 60 s
  // old, which already counts as over, and the refused attempts in between have not extended it.
  EXPECT_FALSE(limiter.allow("10.0.0.1", start + 60s));
  EXPECT_TRUE(limiter.allow("10.0.0.1", start + 61s)) << "60 s after the window began";
}

TEST(OfferLimiterTest, AtMost1024SourcesTracked) {
  offerLimiter limiter;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(limiter.allow("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                              start + std::chrono::milliseconds(i)));
  }
  EXPECT_FALSE(limiter.allow("10.9.9.9", start + 30s));
  EXPECT_TRUE(limiter.allow("10.0.0.0", start + 30s)) << "tracked sources keep their allowance";
  // Once the oldest windows have run out, their places are free again.
  EXPECT_TRUE(limiter.allow("10.9.9.9", start + 60s + 500ms));
}

TEST_F(LocalAPITest, RateLimitOverHTTP) {
  // The broken body gets 400 but still uses up an attempt, so the limit is applied before the body
  // is judged. It also keeps PIN checks out of the test, as wrong PINs would lock the address
  // after five.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Serve(FromLAN("POST", "/api/signal/offer", "{")).status, 400) << i;
  }
  ServerResponse limited = Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0")));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(ErrorText(limited), "offer rate limit exceeded");
  // A bracketed IPv6 source has its own allowance: it gets as far as the 400 for its body instead
  // of 429.
  EXPECT_EQ(Serve(FromLAN("POST", "/api/signal/offer", "{", "[fe80::1]:4000")).status, 400);
  // The clock stood still through the sixty attempts, so this lands exactly on the end of their
  // window.
  clock += 60s;
  EXPECT_EQ(Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0"))).status, 200);
}

TEST_F(LocalAPITest, EightPendingOffersAtMost) {
  // Built here, before the requests that share it run on threads of their own.
  net::http::Handler& serve = Handler();
  // Must come before the threads start, or early offers would be answered at once and eight would
  // not be waiting together.
  peers->Hold();
  std::vector<std::future<ServerResponse>> pending;
  for (int i = 0; i < 8; ++i) {
    std::string sdp = "v=0 " + std::to_string(i);
    // The async policy forces a thread for each offer; a deferred one would not run until get()
    // and would not arrive. The SDP is copied because the loop variable is gone by the time the
    // thread may read it.
    pending.push_back(std::async(std::launch::async, [&serve, sdp] {
      ServerResponse response;
      serve(Local("POST", "/api/local/offline-offer",
                  json::Write(json::Value{{"code", *protocol::EncodeCompactSDP(sdp)}})),
            response);
      return response;
    }));
  }
  // The offers must be let go before the test returns: a future from std::async blocks in its
  // destructor until its thread ends, so leaving them held would hang the run.
  if (!peers->WaitForWaiting(8)) {
    peers->Release();
    FAIL() << "the eight offers did not all reach the session manager";
  }
  // Sent through the other offer route and still refused, so both routes draw on the same eight
  // places.
  ServerResponse ninth = Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0 9")));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ErrorText(ninth), "too many pending offers");
  peers->Release();
  for (auto& result : pending) EXPECT_EQ(result.get().status, 200);
  // Succeeds only if the finished offers gave their places back.
  EXPECT_EQ(Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0 10"))).status, 200);
}

TEST_F(LocalAPITest, RepeatedWrongPINsLockTheAddressOut) {
  // Five wrong PINs use up what one address may try. They get 403 themselves, and the refusal with
  // 429 starts with the next offer.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Serve(FromLAN("POST", "/api/signal/offer", Offer("000000", "v=0"))).status, 403);
  }
  ServerResponse locked = Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0")));
  EXPECT_EQ(locked.status, 429) << "even the right PIN waits out the lock";
  EXPECT_EQ(ErrorText(locked), "offer rate limit exceeded");
  EXPECT_TRUE(peers->offers.empty());
  ServerResponse other =
      Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0"), "192.168.1.21:1"));
  EXPECT_EQ(other.status, 200) << "other addresses are not affected";
}

// Simultaneous wrong offers from one address: the PIN is checked only as
// often as wrong PINs are tolerated, however the requests interleave.
TEST_F(LocalAPITest, ABurstOfWrongOffersIsCheckedNoMoreThanTheAllowance) {
  // Sixty is just within the per-address offer limit, so the refusals counted below cannot come
  // from that limiter.
  constexpr int kBurst = 60;
  std::mutex mu;
  std::condition_variable arrived;
  int checks = 0;
  // Each check waits (boundedly) for the rest of the burst so that, were
  // admission and counting apart, all of them would be checked.
  options.AccessAuthorizer = [&](const base::Context&, const IncomingOffer&) -> Error {
    std::unique_lock lock(mu);
    ++checks;
    arrived.notify_all();
    // With five checks let in, the count cannot reach 60 and each check waits out its 300 ms. The
    // five thus stay under way together, and their places must have been taken before any result
    // was known.
    arrived.wait_for(lock, 300ms, [&] { return checks >= kBurst; });
    return ErrWrongPIN();
  };
  net::http::Handler& serve = Handler();
  std::vector<std::future<int>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::async(std::launch::async, [&serve] {
      ServerResponse response;
      serve(FromLAN("POST", "/api/signal/offer", Offer("000000", "v=0")), response);
      return response.status;
    }));
  }
  std::map<int, int> statuses;
  for (auto& status : burst) ++statuses[status.get()];
  // Five offers are judged and refused for their PIN; the other 55 are turned away without being
  // checked.
  EXPECT_EQ(statuses, (std::map<int, int>{{403, 5}, {429, kBurst - 5}}));
  // Read without the lock because get() has already waited for the threads that change it.
  EXPECT_EQ(checks, 5);
}

TEST_F(LocalAPITest, WrongOffersAreCountedPerIPv6Network) {
  options.Guard = std::make_shared<PINGuard>(config, [this] { return clock; });
  for (int i = 1; i <= 5; ++i) {
    // Gives 2001:db8:5:6::1 to ::5, which share their first 64 bits. One wrong offer from each
    // adds up to five for the network, enough to lock it.
    const std::string address = "[2001:db8:5:6::" + std::to_string(i) + "]:40000";
    ASSERT_EQ(Serve(FromLAN("POST", "/api/signal/offer", Offer("000000", "v=0"), address)).status,
              403);
  }
  ServerResponse rotated = Serve(
      FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0"), "[2001:db8:5:6:a:b:c:d]:40000"));
  EXPECT_EQ(rotated.status, 429) << "another address of the same /64";
  EXPECT_EQ(ErrorText(rotated), "offer rate limit exceeded");
  EXPECT_EQ(
      Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0"), "[2001:db8:5:7::1]:40000"))
          .status,
      200)
      << "the next network is another source";
  // A remote address that cannot be read as an IP address is refused even with the right PIN,
  // although it has sent no wrong offer.
  EXPECT_EQ(
      Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0"), "not-an-address:40000"))
          .status,
      429);
}

// A controller's signed LAN offer reaches the access check with its proof,
// and once the host has let its key in, its offers pass a lockout that
// strangers caused, with the host vouching for its device ID.
TEST_F(LocalAPITest, SignedOffersOfAKnownControllerPassTheStrangersLockout) {
  // Keeps a copy of each offer the access check is given, so the test can see which controller
  // fields got through.
  std::vector<IncomingOffer> seen;
  std::mutex mu;
  options.AccessAuthorizer = [&](const base::Context&, const IncomingOffer& offer) -> Error {
    {
      // Held for the copy alone and given up before the real access check runs.
      std::lock_guard lock(mu);
      seen.push_back(offer);
    }
    return checkAccess(config->PIN(), config->Snapshot(), offer);
  };
  auto key = base::ed25519::Generate();
  ASSERT_TRUE(key.ok());
  const std::string host = config->Snapshot().deviceId;
  // The signature covers the host's ID, the controller's ID and the SDP, so a new one is made for
  // each offer. The PIN is right in all of them, which leaves the controller's key as what later
  // sets them apart from a stranger's offer.
  auto signedOffer = [&](std::string_view sdp, std::string_view deviceId = "111111111") {
    auto signature =
        base::ed25519::Sign(key->privateKeyPEM, protocol::PairProofText(host, deviceId, sdp));
    EXPECT_TRUE(signature.ok());
    return json::Write(json::Value{{"pin", "123456"},
                                   {"sdp", sdp},
                                   {"controllerDeviceId", deviceId},
                                   {"controllerPublicKey", key->publicKey},
                                   {"controllerSignature", signature.ok() ? *signature : ""}});
  };

  ASSERT_EQ(Serve(FromLAN("POST", "/api/signal/offer", signedOffer("v=0 1"))).status, 200);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ControllerDeviceID, "111111111");
  EXPECT_EQ(seen[0].ControllerPublicKey, key->publicKey);
  EXPECT_TRUE(ControllerProven(host, seen[0]));
  EXPECT_FALSE(seen[0].ControllerVerified) << "nobody knew the key yet";

  // Only device IDs travel on, and their proofs with them.
  ASSERT_EQ(Serve(FromLAN("POST", "/api/signal/offer", signedOffer("v=0 2", "bob\n"))).status, 200);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ControllerDeviceID, "");
  EXPECT_EQ(seen[1].ControllerPublicKey, "");

  // Each address sends one wrong PIN, so none comes near its own limit of five; it is the total
  // that locks everyone out.
  for (int i = 0; i < PINGuard::kGlobalLockoutAt; ++i) {
    const std::string address = "10.1.0." + std::to_string(i) + ":4000";
    EXPECT_EQ(Serve(FromLAN("POST", "/api/signal/offer", Offer("000000", "v=0"), address)).status,
              403);
  }
  // Comes from the same address as the signed offer below and has the right PIN, so the key and
  // not the address must explain why that one passes.
  EXPECT_EQ(Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0 3"))).status, 429);

  ServerResponse known = Serve(FromLAN("POST", "/api/signal/offer", signedOffer("v=0 4")));
  EXPECT_EQ(known.status, 200) << known.body;
  std::lock_guard lock(mu);
  // This flag is set by the host and is not among the fields sent. It was false for the first
  // offer, before the key had been let in.
  EXPECT_TRUE(seen.back().ControllerVerified);
  EXPECT_EQ(seen.back().SDP, "v=0 4");
}

TEST_F(LocalAPITest, WrongOffersFromManyAddressesLockEveryoneOut) {
  // The guard shares the fixture's clock, so the lockout's minute can be skipped by hand.
  options.Guard = std::make_shared<PINGuard>(config, [this] { return clock; });
  // A temporary file that disappears when it is closed collects the log, so its text can be
  // searched at the end.
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  base::SetLogOutput(log);
  for (int i = 0; i < 10; ++i) {
    const std::string address = "10.1.0." + std::to_string(i) + ":4000";
    EXPECT_EQ(Serve(FromLAN("POST", "/api/signal/offer", Offer("000000", "v=0"), address)).status,
              403);
  }
  ServerResponse refused =
      Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0"), "10.2.0.1:4000"));
  EXPECT_EQ(refused.status, 429) << "even the right PIN from a new address waits";
  EXPECT_EQ(ErrorText(refused), "offer rate limit exceeded");
  EXPECT_TRUE(peers->offers.empty());

  // The route reports the end of the lock as wall-clock milliseconds, although the guard counts on
  // the steady clock. With the clock standing still a full minute remains, so about now + 60,000
  // is expected; the bounds of 50,000 and 61,000 leave room for a slow run.
  const int64_t wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const int64_t until = Body(Serve(Local("GET", "/api/local/state")))["pinLockedUntil"];
  EXPECT_GT(until, wallNow + 50'000);
  EXPECT_LE(until, wallNow + 61'000);

  // The lock is over after exactly one minute, and the reported end goes back to 0.
  clock += 1min;
  EXPECT_EQ(
      Serve(FromLAN("POST", "/api/signal/offer", Offer("123456", "v=0"), "10.2.0.1:4000")).status,
      200);
  EXPECT_EQ(Body(Serve(Local("GET", "/api/local/state")))["pinLockedUntil"], 0);

  // The logger must be pointed elsewhere before the file is closed, or later messages would go to
  // a closed stream.
  base::SetLogOutput(stderr);
  // Going from writing to reading on one stream needs the flush and the rewind; without them the
  // read would start at the end of the file.
  std::fflush(log);
  std::rewind(log);
  std::string logged(1 << 16, '\0');
  // Shrinks the 64 KiB buffer to the bytes read, so no zero bytes are left at the end of the
  // searched text.
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  // The log names the address without its port, along with the reason for the refusal.
  EXPECT_NE(logged.find("offer from 10.1.0.3 refused: 连接密码错误或已变更"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("offer from 10.2.0.1 refused: PIN checks are locked for everyone"),
            std::string::npos)
      << logged;
  // Neither the host's PIN nor the wrong one that was tried may appear, as a wrong guess can be
  // close to a real PIN.
  EXPECT_EQ(logged.find("123456"), std::string::npos) << "a PIN was logged";
  EXPECT_EQ(logged.find("000000"), std::string::npos) << "a PIN was logged";
}

}  // namespace
}  // namespace velto::discovery
