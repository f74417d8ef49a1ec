#include "internal/net/websocket/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/net/http/transfer.h"
#include "internal/net/websocket/testing/connect_proxy.h"
#include "internal/net/websocket/testing/test_ca.h"
#include "internal/net/websocket/testing/test_server.h"
#include "internal/testutil/env.h"

namespace velto::net::websocket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::TestServer;

// Waits generous enough for a loaded machine; nothing here is timed.
constexpr auto kPatience = 20s;

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests name their proxy explicitly or set the variables themselves.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "VELTO_EXTRA_CA_FILE"}) {
      testutil::SetEnv(name, std::nullopt);
    }
    folder_ = testutil::MakeTempDir(
        std::string("velto-ws-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
        "-");
    ASSERT_FALSE(folder_.empty());
    auto certs = testing::MakeTestCertificates(folder_, {"signal.test", "127.0.0.1"});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
  }
  void TearDown() override { fs::remove_all(folder_); }

  TestServer::Options TLS() const {
    TestServer::Options options;
    options.certFile = certs_.certFile.string();
    options.keyFile = certs_.keyFile.string();
    return options;
  }

  DialOptions Trusting() const {
    DialOptions options;
    options.extraCAFile = certs_.caFile.string();
    options.proxy = "";
    return options;
  }

  fs::path folder_;
  testing::TestCertificates certs_;
};

// Messages both ways, whole, with the address's path and query intact.
void expectExchange(TestServer& server, const std::string& url, const DialOptions& options,
                    const std::string& target) {
  auto client = Dial(base::Context(), url, options);
  ASSERT_TRUE(client.ok()) << url << ": " << client.error().Message();
  auto peer = server.Accept(kPatience);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(server.UpgradeTargets().back(), target);

  const std::string big(200000, 'b');
  ASSERT_FALSE((*client)->WriteText("hello"));
  ASSERT_FALSE(peer->WriteText(big));
  auto atServer = peer->Read(kPatience);
  ASSERT_TRUE(atServer.ok()) << atServer.error().Message();
  EXPECT_EQ(*atServer, "hello");
  auto atClient = (*client)->Read(kPatience);
  ASSERT_TRUE(atClient.ok()) << atClient.error().Message();
  EXPECT_EQ(*atClient, big);
}

TEST_F(WebSocketClientTest, ExchangesMessagesPlainAndOverVerifiedTLS) {
  TestServer plain({});
  expectExchange(plain, plain.URL("/ws?x=1"), Trusting(), "/ws?x=1");
  expectExchange(plain, plain.URL(""), Trusting(), "/");

  TestServer secure(TLS());
  expectExchange(secure, secure.URL("/ws"), Trusting(), "/ws");

  // The extra authority may also come from the environment.
  testutil::SetEnv("VELTO_EXTRA_CA_FILE", certs_.caFile.string());
  DialOptions fromEnvironment;
  fromEnvironment.proxy = "";
  expectExchange(secure, secure.URL("/ws"), fromEnvironment, "/ws");
}

TEST_F(WebSocketClientTest, RefusesServersItCannotVerify) {
  TestServer secure(TLS());
  DialOptions untrusting;
  untrusting.proxy = "";
  auto unknownAuthority = Dial(base::Context(), secure.URL(), untrusting);
  ASSERT_FALSE(unknownAuthority.ok());
  EXPECT_NE(unknownAuthority.error().Message().find("TLS handshake"), std::string::npos)
      << unknownAuthority.error().Message();

  // A certificate of the trusted authority, but for other names.
  auto other = testing::MakeTestCertificates(folder_ / "other", {"other.test"});
  ASSERT_TRUE(other.ok());
  TestServer::Options options;
  options.certFile = other->certFile.string();
  options.keyFile = other->keyFile.string();
  TestServer wrongName(options);
  DialOptions trusting = Trusting();
  trusting.extraCAFile = other->caFile.string();
  auto mismatch = Dial(base::Context(), wrongName.URL(), trusting);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().Message().find("TLS handshake"), std::string::npos);

  // A missing extra file is an error, not a silent fallback.
  DialOptions missing = Trusting();
  missing.extraCAFile = (folder_ / "absent.pem").string();
  auto noFile = Dial(base::Context(), secure.URL(), missing);
  ASSERT_FALSE(noFile.ok());
  EXPECT_NE(noFile.error().Message().find("extra CA file"), std::string::npos);
}

// The account client's HTTPS requests trust the same extra authority, from
// the same variable, and still check every certificate.
TEST_F(WebSocketClientTest, HTTPSTrustsTheSameExtraAuthority) {
  TestServer::Options options = TLS();
  options.http = [](const testing::HTTPExchange& exchange) {
    return testing::HTTPReply{200, R"({"path":")" + exchange.target + R"("})"};
  };
  TestServer secure(options);
  net::http::Request request;
  request.url = "https://127.0.0.1:" + std::to_string(secure.port()) + "/api/user/devices";
  request.maxBody = 4096;

  auto unknown = net::http::Transfer(base::Context(), request);
  EXPECT_FALSE(unknown.ok()) << "a certificate of an unknown authority was taken";

  testutil::SetEnv("VELTO_EXTRA_CA_FILE", certs_.caFile.string());
  auto trusted = net::http::Transfer(base::Context(), request);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, R"({"path":"/api/user/devices"})");

  auto other = testing::MakeTestCertificates(folder_ / "other", {"other.test"});
  ASSERT_TRUE(other.ok());
  TestServer::Options misnamed = options;
  misnamed.certFile = other->certFile.string();
  misnamed.keyFile = other->keyFile.string();
  TestServer wrongName(misnamed);
  testutil::SetEnv("VELTO_EXTRA_CA_FILE", other->caFile.string());
  request.url = "https://127.0.0.1:" + std::to_string(wrongName.port()) + "/";
  EXPECT_FALSE(net::http::Transfer(base::Context(), request).ok())
      << "the host name went unchecked";

  testutil::SetEnv("VELTO_EXTRA_CA_FILE", (folder_ / "absent.pem").string());
  auto missing = net::http::Transfer(base::Context(), request);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("extra CA file"), std::string::npos);
}

TEST_F(WebSocketClientTest, LimitsAndDeadlinesEndTheConnection) {
  TestServer server({});
  DialOptions options = Trusting();
  options.readLimit = 1000;

  struct Case {
    std::string name;
    // Returns the helper thread it started, if any.
    std::function<std::thread(Connection& client, Connection& peer)> act;
    const base::Error* want;
  };
  const Case cases[] = {
      {"message over the read limit",
       [](Connection&, Connection& peer) {
         EXPECT_FALSE(peer.WriteText(std::string(1001, 'x')));
         return std::thread();
       },
       &ErrMessageTooLarge()},
      {"nothing within the read deadline", [](Connection&, Connection&) { return std::thread(); },
       &ErrReadTimeout()},
      {"closed by this side",
       [](Connection& client, Connection&) {
         return std::thread([&client] {
           std::this_thread::sleep_for(50ms);
           client.Close();
         });
       },
       &ErrClosed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Dial(base::Context(), server.URL(), options);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto peer = server.Accept(kPatience);
    ASSERT_NE(peer, nullptr);
    // A message of exactly the limit still arrives.
    ASSERT_FALSE(peer->WriteText(std::string(1000, 'y')));
    auto full = (*client)->Read(kPatience);
    ASSERT_TRUE(full.ok()) << full.error().Message();
    EXPECT_EQ(full->size(), 1000u);

    std::thread helper = c.act(**client, *peer);
    const std::chrono::milliseconds wait = c.want == &ErrReadTimeout() ? 200ms : kPatience;
    auto failed = (*client)->Read(wait);
    if (helper.joinable()) helper.join();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().Is(*c.want)) << failed.error().Message();
    // Once ended, it stays ended, both ways.
    EXPECT_TRUE((*client)->Read(kPatience).error().Is(*c.want));
    EXPECT_TRUE((*client)->WriteText("late").Is(*c.want));
    // The server sees the connection go.
    EXPECT_FALSE(peer->Read(kPatience).ok());
  }
}

TEST_F(WebSocketClientTest, OpeningIsBoundedByItsLimitAndTheContext) {
  TestServer::Options silent;
  silent.behaviour = TestServer::Behaviour::NeverAnswer;
  TestServer server(silent);

  DialOptions quick = Trusting();
  quick.handshakeTimeout = 300ms;
  auto timedOut = Dial(base::Context(), server.URL(), quick);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().Message(), "websocket opening handshake timed out");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    server.WaitForConnections(2, kPatience);
    cancel();
  });
  auto cancelled = Dial(ctx, server.URL(), Trusting());
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ContextCanceled())) << cancelled.error().Message();

  TestServer::Options closing;
  closing.behaviour = TestServer::Behaviour::CloseAtOnce;
  TestServer closer(closing);
  EXPECT_FALSE(Dial(base::Context(), closer.URL(), Trusting()).ok());
  for (std::string bad : {"http://127.0.0.1:1/ws", "ws://", "not a url"}) {
    EXPECT_FALSE(Dial(base::Context(), bad, Trusting()).ok()) << bad;
  }
}

TEST_F(WebSocketClientTest, TunnelsThroughTheProxyTheEnvironmentNames) {
  TestServer secure(TLS());
  ConnectProxy proxy;
  testutil::SetEnv("HTTPS_PROXY", proxy.URL());
  DialOptions options;
  options.extraCAFile = certs_.caFile.string();

  // A name only the proxy can reach: the client never resolves it itself,
  // and checks the certificate against it.
  const std::string byName = secure.URL("/ws", "signal.test");
  expectExchange(secure, byName, options, "/ws");
  ASSERT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(proxy.Targets()[0], "signal.test:" + std::to_string(secure.port()));

  // Exempted hosts are reached directly.
  testutil::SetEnv("NO_PROXY", "localhost,127.0.0.1");
  expectExchange(secure, secure.URL("/ws"), options, "/ws");
  EXPECT_EQ(proxy.Targets().size(), 1u);

  // Credentials in the setting go to the proxy; without the right ones the
  // tunnel is refused.
  ConnectProxy guarded("Basic dTpw");  // base64("u:p")
  testutil::SetEnv("NO_PROXY", std::nullopt);
  testutil::SetEnv("HTTPS_PROXY", ("http://u:p@127.0.0.1:" + std::to_string(guarded.port())));
  expectExchange(secure, byName, options, "/ws");
  testutil::SetEnv("HTTPS_PROXY", ("http://u:wrong@127.0.0.1:" + std::to_string(guarded.port())));
  auto refused = Dial(base::Context(), byName, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("407"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace velto::net::websocket
