/*
 * Checks the address mapping and the error classification as pure functions, and exchangeOffer
 * against real HTTP servers on the local machine. The servers record their requests, so the tests
 * can check what was sent as well as what came back. Replies marked hold keep a request open,
 * which lets a deadline or a cancellation end it. ScopedEnv changes process-wide environment
 * variables, so tests that rely on it must not run beside others in the same process.
 */
#include "internal/rtc/controller/signaling_http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/rtc/controller/http_post.h"
#include "internal/testutil/env.h"
#include "internal/testutil/http_test_server.h"

namespace velto::rtc {
namespace {

using testutil::HTTPTestServer;
using testutil::Reply;
using testutil::TestRequest;
using testutil::TestResponse;

TEST(SignalingAddressTest, DirectAddresses) {
  struct Case {
    const char* address;
    const char* url;  // nullptr: refused with error
    bool lan;
    const char* error;
  };
  const Case cases[] = {
      {"http://192.168.1.5:19384/", "http://192.168.1.5:19384/api/signal/offer", true, ""},
      {"  https://10.0.0.7:19384//  ", "https://10.0.0.7:19384/api/signal/offer", true, ""},
      {"http://127.0.0.1:19384", "http://127.0.0.1:19384/api/signal/offer", true, ""},
      {"http://172.31.0.1/base", "http://172.31.0.1/base/api/signal/offer", true, ""},
      {"http://[::1]:19384", "http://[::1]:19384/api/signal/offer", true, ""},
      {"http://[fd00::5]:19384", "http://[fd00::5]:19384/api/signal/offer", true, ""},
      {"http://[::ffff:192.168.0.9]:1", "http://[::ffff:192.168.0.9]:1/api/signal/offer", true, ""},
      {"http://172.32.0.1:19384", "http://172.32.0.1:19384/api/signal/offer", false, ""},
      {"http://8.8.8.8:19384", "http://8.8.8.8:19384/api/signal/offer", false, ""},
      {"http://desk.local:19384", "http://desk.local:19384/api/signal/offer", false, ""},
      // Re-encoded from the plain path: escapes that need none are undone.
      {"http://10.0.0.1/a%2Fb%41/c%20d", "http://10.0.0.1/a/bA/c%20d/api/signal/offer", true, ""},
      {"http://10.0.0.1/?x=1", nullptr, false, "invalid signaling URL"},
      {"http://10.0.0.1/#top", nullptr, false, "invalid signaling URL"},
      {"http://user@10.0.0.1/", nullptr, false, "invalid signaling URL"},
      {"http:///path", nullptr, false, "invalid signaling URL"},
      {"http://10.0.0.1/%zz", nullptr, false, "invalid signaling URL"},
      {"10.0.0.1:19384", nullptr, false, "invalid signaling URL"},
      {"ftp://10.0.0.1/", nullptr, false, "direct URL must use http:// or https://"},
      {"ws://10.0.0.1:19384", nullptr, false, "direct URL must use http:// or https://"},
      {"not a url", nullptr, false, "invalid signaling URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Result<DirectOfferURL> got = directOfferURL(c.address);
    // A null url marks a refusal. The address text is in the trace, so a failing row can be
    // identified.
    if (!c.url) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->lan, c.lan);
  }
}

TEST(SignalingAddressTest, SignalingAddresses) {
  struct Case {
    const char* address;
    const char* want;  // URL, or the error text when refused
    bool ok;
  };
  // "/ws" is removed as a whole last segment: "/ws/" loses it, "/wsx" does not. The query survives
  // behind the new path.
  const Case cases[] = {
      {"wss://host:19386/ws", "https://host:19386/api/pair", true},
      {"ws://host/base/", "http://host/base/api/pair", true},
      {"ws://host/ws/", "http://host/api/pair", true},
      {"wss://host", "https://host/api/pair", true},
      {"wss://host/wsx", "https://host/wsx/api/pair", true},
      {"wss://host/ws?region=cn", "https://host/api/pair?region=cn", true},
      {"https://host/ws", "signal URL must use ws:// or wss://", false},
      {"wss://a:b@host/ws", "invalid signaling URL", false},
      {"wss://host/ws#x", "invalid signaling URL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Result<std::string> got = pairURL(c.address);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(SignalingErrorTest, TextAndPINRejection) {
  base::Error wrongPin = MakeSignalingError(403, "连接密码错误");
  EXPECT_EQ(wrongPin.Message(), "连接密码错误");
  ASSERT_NE(wrongPin.Find<SignalingError>(), nullptr);
  EXPECT_EQ(wrongPin.Find<SignalingError>()->Status, 403);
  // An empty message falls back to a text made from the status.
  EXPECT_EQ(MakeSignalingError(500, "").Message(), "signaling rejected connection (HTTP 500)");

  struct Case {
    base::Error err;
    bool rejected;
  };
  // The rows vary letter case, surrounding words and wrapping. A wrapped refusal still counts,
  // because the SignalingError is found inside it, and an empty error has none to find.
  const Case cases[] = {
      {wrongPin, true},
      {base::Wrap("connect", wrongPin), true},
      {MakeSignalingError(401, "Invalid PIN"), true},
      {MakeSignalingError(401, "host says: INCORRECT PIN, try again"), true},
      {MakeSignalingError(401, "pin Mismatch"), true},
      {MakeSignalingError(403, "device offline"), false},
      {MakeSignalingError(500, ""), false},
      // The same words outside a refusal of the endpoint are not a verdict.
      {base::MakeError("invalid pin"), false},
      {base::Error(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPINRejected(c.err), c.rejected) << c.err.Message();
  }
}

// A JSON body padded with spaces to exactly size bytes.
std::string paddedAnswer(size_t size) {
  std::string body = R"({"sdp":"v=0 answer"})";
  // Trailing spaces are legal in JSON, so the size changes but the answer does not. The object
  // takes 20 bytes; a smaller size would cut it off.
  body.resize(size, ' ');
  return body;
}

// Sends one offer per row to a server with a canned reply, then checks the request that arrived
// and the result that came back. Rows with an sdp expect success; the others compare the error
// text, the attached status and the PIN verdict.
TEST(SignalingExchangeTest, ResponsesAndTheirResults) {
  struct Case {
    const char* name;
    TestResponse response;
    std::optional<std::string> sdp;  // the answer, or
    std::string error;               // the error text (a prefix when ends with "*")
    int signaling_status;            // a SignalingError with this status, 0 for none
    bool pin_rejected;
  };
  // One byte over the SDP limit. With its 10 bytes of JSON around it the body has 65547 bytes,
  // well below the body limit of 131072, so the row reaches the SDP check and not the transfer's
  // cap.
  const std::string longSdp(kMaxSDPBytes + 1, 'a');
  const Case cases[] = {
      {"answer", Reply(200, R"({"sdp":"v=0 answer","error":""})"), "v=0 answer", "", 0, false},
      {"keys in any case", Reply(201, R"({"SDP":"v=0 answer"})"), "v=0 answer", "", 0, false},
      {"wrong PIN", Reply(403, R"({"error":"连接密码错误"})"), std::nullopt, "连接密码错误", 403,
       true},
      {"refusal without body", Reply(500, ""), std::nullopt,
       "signaling rejected connection (HTTP 500)", 500, false},
      {"refusal with other body", Reply(502, "<html>bad gateway</html>"), std::nullopt,
       "signaling rejected connection (HTTP 502)", 502, false},
      {"redirect is final", Reply(302, "", "Location: http://127.0.0.1:1/elsewhere\r\n"),
       std::nullopt, "signaling rejected connection (HTTP 302)", 302, false},
      {"error in a 200", Reply(200, R"({"error":"device offline"})"), std::nullopt,
       "device offline", 200, false},
      {"empty answer", Reply(200, R"({"sdp":""})"), std::nullopt,
       "signaling server returned no valid answer", 0, false},
      {"null body", Reply(200, "null"), std::nullopt, "signaling server returned no valid answer",
       0, false},
      {"oversized answer", Reply(200, R"({"sdp":")" + longSdp + R"("})"), std::nullopt,
       "signaling server returned no valid answer", 0, false},
      {"not JSON", Reply(200, "<html>"), std::nullopt, "invalid signaling response: *", 0, false},
      {"wrong kind", Reply(200, R"({"sdp":5})"), std::nullopt, "invalid signaling response: *", 0,
       false},
      {"body at the limit", Reply(200, paddedAnswer(kMaxSignalingResponseBytes)), "v=0 answer", "",
       0, false},
      {"body over the limit", Reply(200, paddedAnswer(kMaxSignalingResponseBytes + 1)),
       std::nullopt, "signaling response exceeds payload limit", 0, false},
      {"refusal over the limit", Reply(403, paddedAnswer(kMaxSignalingResponseBytes + 1)),
       std::nullopt, "signaling response exceeds payload limit", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so its request list holds nothing from earlier rows. The handler
    // refers to c, which outlives the server.
    HTTPTestServer server([&](const TestRequest&) { return c.response; });
    base::json::Value body = {{"pin", "123456"}, {"sdp", "v=0 offer"}};
    base::Result<std::string> got =
        exchangeOffer(base::Context(), server.base() + "/api/signal/offer", body);

    auto requests = server.requests();
    // One request also proves that the redirect row was not followed and that a refusal is not
    // retried.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/signal/offer");
    EXPECT_NE(requests[0].headers.find("Content-Type: application/json\r\n"), std::string::npos);
    // The comparison is on the exact bytes, so it also fixes the order of the members and the
    // absence of spaces.
    EXPECT_EQ(requests[0].body, R"({"pin":"123456","sdp":"v=0 offer"})");

    if (c.sdp) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.sdp);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (!c.error.empty() && c.error.back() == '*') {
      // rfind with position 0 can match at the start alone, which makes it a prefix test. The star
      // itself is cut off, as the parser's own words after the prefix are not fixed here.
      EXPECT_EQ(got.error().Message().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    const SignalingError* refused = got.error().Find<SignalingError>();
    // Zero stands for "no SignalingError attached", which separates a local failure from a refusal
    // by the endpoint.
    EXPECT_EQ(refused ? refused->Status : 0, c.signaling_status);
    EXPECT_EQ(IsPINRejected(got.error()), c.pin_rejected);
  }
}

// Takes the exchange through a refused connection, an expired deadline, a cancellation in flight
// and a context that is cancelled beforehand. Each must end in an error that still reveals its
// cause.
TEST(SignalingExchangeTest, TransportFailuresAndContexts) {
  base::json::Value body = {{"sdp", "v=0"}};

  // A port nobody listens on.
  int port;
  {
    // The server exists to obtain a port number that was just in use. It is destroyed at the end
    // of the block, so the connection below finds no listener.
    HTTPTestServer gone([](const TestRequest&) { return TestResponse{}; });
    port = gone.port();
  }
  base::Result<std::string> refused =
      exchangeOffer(base::Context(), "http://127.0.0.1:" + std::to_string(port) + "/x", body);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("signaling request: ", 0), 0u)
      << refused.error().Message();
  // A connection that fails is not a verdict of the endpoint, so no status is attached.
  EXPECT_EQ(refused.error().Find<SignalingError>(), nullptr);

  // A host that never answers: the caller's deadline ends the wait.
  HTTPTestServer silent([](const TestRequest&) {
    TestResponse r;
    r.hold = true;
    return r;
  });
  // 200 ms is far below the exchange's own 40 s limit, so the deadline that fires is the caller's.
  auto [short_ctx, cancel_short] =
      base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  base::Result<std::string> late = exchangeOffer(short_ctx, silent.base() + "/x", body);
  cancel_short();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "signaling request: context deadline exceeded");
  // The text above could match by wording alone; this checks that the wrapped error itself is
  // preserved.
  EXPECT_TRUE(late.error().Is(base::ContextDeadlineExceeded()));

  // Cancelled while waiting, from another thread.
  HTTPTestServer stalled([](const TestRequest&) {
    TestResponse r;
    r.hold = true;
    return r;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread gets its own copy of cancel and a reference to stalled, so it has to be joined
  // before stalled goes away.
  std::thread canceller([&stalled, cancel = cancel] {
    // Once the request has reached the server.
    while (stalled.requests().empty()) std::this_thread::yield();
    // Waiting for the recorded request makes sure that the cancellation hits a transfer in
    // progress and not one that has yet to start.
    cancel();
  });
  base::Result<std::string> cancelled = exchangeOffer(ctx, stalled.base() + "/x", body);
  // Joined before the assertions, since a fatal one returns from the test, and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "signaling request: context canceled");
  EXPECT_TRUE(cancelled.error().Is(base::ContextCanceled()));

  // Already cancelled: nothing is sent.
  base::Result<std::string> unsent = exchangeOffer(ctx, stalled.base() + "/x", body);
  ASSERT_FALSE(unsent.ok());
  EXPECT_TRUE(unsent.error().Is(base::ContextCanceled()));
  // Still the one request from the cancelled exchange, so the second call did not reach the
  // server.
  EXPECT_EQ(stalled.requests().size(), 1u);
}

// Restores one environment variable when it goes out of scope.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so the name must outlive the object; the uses here pass
  // literals. A null value removes the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable is changed, because getenv's pointer may not
    // stay valid after that. A variable that was not set leaves old_ empty, and the destructor
    // passes that on.
    if (const char* old = std::getenv(name)) old_ = old;
    testutil::SetEnv(name_, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ~ScopedEnv() { testutil::SetEnv(name_, old_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SignalingExchangeTest, TakesTheProxyFromTheEnvironment) {
  HTTPTestServer proxy([](const TestRequest&) { return Reply(200, R"({"sdp":"v=0 via proxy"})"); });
  std::string proxyUrl = proxy.base();
  ScopedEnv httpProxy("http_proxy", proxyUrl.c_str());
  // An exclusion list from the surrounding environment could make the client bypass the proxy, so
  // both spellings are removed for the duration of the test.
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  // A documentation address: reached only through the proxy.
  base::Result<std::string> got =
      exchangeOffer(base::Context(), "http://192.0.2.10:19384/api/signal/offer",
                    base::json::Value{{"sdp", "v=0"}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "v=0 via proxy");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A client that talks to an HTTP proxy puts the full URL on the request line, where a direct
  // request has the path alone. This shows that the request was addressed to the proxy as a proxy.
  EXPECT_EQ(requests[0].target, "http://192.0.2.10:19384/api/signal/offer");
}

}  // namespace
}  // namespace velto::rtc
