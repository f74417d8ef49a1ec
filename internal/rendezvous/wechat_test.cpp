/*
 * Drives the WeChat login against an SQLite store in a temporary folder, with a lambda in place of
 * the platform's code exchange. A login runs through three calls: QR hands out a state, Callback
 * redeems a code for that state, and Poll gives the waiting client its session. The fixture
 * records the codes that reached the exchange and supplies the clock, so tests can show that a
 * callback was refused early and can expire states without sleeping. The last test leaves the
 * fixture aside and checks the HTTP requests of the platform exchange against a local server.
 */
#include "internal/rendezvous/wechat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "internal/rendezvous/refusal.h"
#include "internal/rendezvous/sqlite_store.h"
#include "internal/rendezvous/test_folder.h"
#include "internal/testutil/http_test_server.h"

namespace velto::rendezvous {
namespace {

using namespace std::chrono_literals;

WechatOptions Configured() {
  WechatOptions options;
  options.appId = "wx-app";
  options.appSecret = "app secret";
  options.redirectURL = "https://relay.example/api/auth/wechat/callback";
  options.stateLifetime = 300s;
  return options;
}

class WechatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenSQLiteStore(folder_.path() / "server.db");
    ASSERT_TRUE(opened.ok());
    store_ = std::move(*opened);
    AccountsOptions options;
    options.cost = {1, 64, 1};
    accounts_ = std::make_unique<Accounts>(store_, options);
  }

  // The open ID comes from the first four characters of the code: "code-1" and "code-3" both give
  // "open-code", the same WeChat user, while "else" gives "open-else", another one. The lambdas
  // capture the fixture, so the result must not outlive it.
  std::unique_ptr<Wechat> Make(WechatOptions options) {
    auto wechat = std::make_unique<Wechat>(
        std::move(options),
        [this](const base::Context&, std::string_view code) -> base::Result<WechatIdentity> {
          // Recorded before the "bad" check, so exchanged_ also holds codes whose exchange failed;
          // an empty list means the exchange was never reached.
          exchanged_.push_back(std::string(code));
          if (code == "bad") return base::Error::New("wechat: invalid code");
          return WechatIdentity{"open-" + std::string(code.substr(0, 4)), nickname_};
        },
        store_, accounts_.get());
    // The clock reads now_ at each call, so adding to now_ moves time for a Wechat that already
    // exists.
    wechat->SetClock([this] { return now_; });
    return wechat;
  }

  // Declared first and so destroyed last: the store lets go of its database before the folder goes
  // away.
  testing::TempFolder folder_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Accounts> accounts_;
  std::vector<std::string> exchanged_;
  std::string nickname_ = "微信用户";
  Wechat::Clock::time_point now_ = Wechat::Clock::now();
};

TEST_F(WechatTest, UnconfiguredItSaysSoAndTakesNoCallback) {
  auto wechat = Make(WechatOptions{});
  auto qr = wechat->QR("192.0.2.1");
  ASSERT_TRUE(qr.ok());
  EXPECT_FALSE(qr->configured);
  EXPECT_EQ(qr->message, kWechatNotConfigured);
  EXPECT_TRUE(qr->state.empty());
  // A state that was never issued reads the same as one that ran out.
  EXPECT_EQ(wechat->Poll("anything").status, "expired");
  auto callback = wechat->Callback(base::Context(), "code", "anything");
  ASSERT_FALSE(callback.ok());
  EXPECT_EQ(RefusalStatus(callback.error()), 404);
  EXPECT_TRUE(exchanged_.empty());
}

TEST_F(WechatTest, AScanLogsThePollerInOnceAsTheWechatUsersAccount) {
  auto wechat = Make(Configured());
  auto qr = wechat->QR("192.0.2.1");
  ASSERT_TRUE(qr.ok());
  ASSERT_TRUE(qr->configured);
  EXPECT_EQ(qr->state.size(), 32u);
  // The redirect URL has to be percent-encoded as a query value, and the fragment has to come
  // after the state.
  EXPECT_EQ(qr->qrUrl,
            "https://open.weixin.qq.com/connect/qrconnect?appid=wx-app&redirect_uri=https%3A%2F%2F"
            "relay.example%2Fapi%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login"
            "&state=" +
                qr->state + "#wechat_redirect");
  EXPECT_EQ(wechat->Poll(qr->state).status, "pending");

  // A made-up state is refused without asking the platform.
  auto forged = wechat->Callback(base::Context(), "code-1", std::string(32, '0'));
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(RefusalStatus(forged.error()), 400);
  EXPECT_TRUE(exchanged_.empty());
  // A failed exchange does not use up the state: it stays pending, and the callback with "code-1"
  // below succeeds with the same one.
  auto failed = wechat->Callback(base::Context(), "bad", qr->state);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(RefusalStatus(failed.error()), 502);
  EXPECT_EQ(wechat->Poll(qr->state).status, "pending");

  ASSERT_TRUE(wechat->Callback(base::Context(), "code-1", qr->state).ok());
  auto ok = wechat->Poll(qr->state);
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.user.username, "微信用户");
  EXPECT_EQ(ok.user.wechatOpenID, "open-code");
  // Looks the token up in Accounts itself, which shows that the session Poll handed out is a real
  // one for the same user.
  auto user = accounts_->UserOf(ok.token);
  ASSERT_TRUE(user.ok() && *user);
  EXPECT_EQ((*user)->id, ok.user.id);
  // The session goes to one poll only; the state cannot be used again.
  EXPECT_EQ(wechat->Poll(qr->state).status, "expired");
  EXPECT_FALSE(wechat->Callback(base::Context(), "code-2", qr->state).ok());

  // The same WeChat user later is the same account; another one whose
  // nickname is taken gets a name of its own.
  auto again = wechat->QR("192.0.2.1");
  ASSERT_TRUE(wechat->Callback(base::Context(), "code-3", again->state).ok());
  EXPECT_EQ(wechat->Poll(again->state).user.id, ok.user.id);
  auto other = wechat->QR("192.0.2.1");
  // nickname_ has not changed, so this second open ID arrives with a name the first account
  // already holds.
  ASSERT_TRUE(wechat->Callback(base::Context(), "else", other->state).ok());
  auto second = wechat->Poll(other->state);
  EXPECT_NE(second.user.id, ok.user.id);
  EXPECT_EQ(second.user.username.rfind("wechat-", 0), 0u) << second.user.username;
}

TEST_F(WechatTest, StatesExpireAndAreBounded) {
  WechatOptions options = Configured();
  // The first two QR calls fill the table and the third is refused, although no single source has
  // reached its own limit.
  options.maxStates = 2;
  auto wechat = Make(options);
  auto first = wechat->QR("192.0.2.1");
  ASSERT_TRUE(wechat->QR("192.0.2.1").ok());
  auto full = wechat->QR("192.0.2.1");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(RefusalStatus(full.error()), 503);
  // Moves the clock by exactly the lifetime: a state aged 300 s already counts as expired.
  now_ += 300s;
  EXPECT_EQ(wechat->Poll(first->state).status, "expired");
  EXPECT_FALSE(wechat->Callback(base::Context(), "code", first->state).ok());
  EXPECT_TRUE(wechat->QR("192.0.2.1").ok()) << "expired states make room";
}

TEST_F(WechatTest, OneSourceCannotTakeEveryoneElsesLoginDialogs) {
  WechatOptions options = Configured();
  // Far above the 80 states the largest case collects, so the refusals below come from the limits
  // per source (429) and not from the full table (503).
  options.maxStates = 1000;
  auto wechat = Make(options);
  struct Case {
    std::string name;
    std::function<std::string(int)> source;  // the hoarder's n-th address group
    int gets;
  };
  // 2001:db8:<network>:<subnet>::/64; a /56 is the subnet's first byte.
  auto v6 = [](int network, int subnet) {
    // With n % 256 as subnet the groups run from 2001:db8:2:0 to 2001:db8:2:ff, all in one /56.
    // Shifted left by 8 they run 2001:db8:3:0, 2001:db8:3:100 and so on, each in a /56 of its own
    // within one /48.
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", network, subnet);
    return std::string(text);
  };
  const Case cases[] = {
      {"one IPv4 address", [](int) { return std::string("198.51.100.7"); }, 20},
      {"one IPv6 /64", [&](int) { return v6(1, 1); }, 20},
      {"the /64s of one /56", [&](int n) { return v6(2, n % 256); }, 40},
      {"the /56s of one /48", [&](int n) { return v6(3, (n % 256) << 8); }, 80},
  };
  // The cases share one Wechat. The second step of the clock at the end of each expires the state
  // taken just before it, so the next case starts with no live states.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int got = 0;
    for (int n = 0; n < 500; ++n) {
      auto qr = wechat->QR(c.source(n));
      if (!qr.ok()) {
        EXPECT_EQ(RefusalStatus(qr.error()), 429);
        continue;
      }
      ++got;
    }
    EXPECT_EQ(got, c.gets);
    // Everyone else still gets a QR code.
    EXPECT_TRUE(wechat->QR("203.0.113.9").ok());
    // And so does the hoarder once its states expire.
    now_ += 300s;
    EXPECT_TRUE(wechat->QR(c.source(0)).ok());
    now_ += 300s;
  }
}

TEST(PlatformWechatExchangeTest, AsksThePlatformForTheIdentityAndItsNickname) {
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "*", 1);
  testutil::HTTPTestServer platform([](const testutil::TestRequest& request) {
    if (request.target.rfind("/sns/oauth2/access_token?", 0) == 0) {
      // The refusal comes with HTTP status 200 and an errcode in the body, so the exchange cannot
      // go by the status alone.
      if (request.target.find("code=expired") != std::string::npos) {
        return testutil::Reply(200, R"({"errcode":40029,"errmsg":"invalid code"})");
      }
      return testutil::Reply(200, R"({"access_token":"at-1","openid":"o-1","expires_in":7200})");
    }
    if (request.target.rfind("/sns/userinfo?", 0) == 0) {
      return testutil::Reply(200, R"({"openid":"o-1","nickname":"小明"})");
    }
    return testutil::Reply(404, "{}");
  });
  auto exchange =
      PlatformWechatExchange(Configured(), "http://127.0.0.1:" + std::to_string(platform.port()));
  // Without encoding, the "&" would end the code parameter after "c"; the request below must carry
  // c%26d.
  auto identity = exchange(base::Context(), "c&d");
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  EXPECT_EQ(identity->openID, "o-1");
  EXPECT_EQ(identity->nickname, "小明");
  auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target,
            "/sns/oauth2/access_token?appid=wx-app&secret=app%20secret&code=c%26d"
            "&grant_type=authorization_code");
  // Both values come from the first reply, so the token request has to finish before this one can
  // be built.
  EXPECT_EQ(requests[1].target, "/sns/userinfo?access_token=at-1&openid=o-1");

  auto refused = exchange(base::Context(), "expired");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "wechat: invalid code");
  // The secret never shows in what the operator's log would get.
  EXPECT_EQ(refused.error().Message().find("app secret"), std::string::npos);
}

}  // namespace
}  // namespace velto::rendezvous
