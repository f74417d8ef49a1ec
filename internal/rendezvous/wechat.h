// WeChat QR login, when the operator has registered a website application
// on the WeChat open platform and configured it: the client is handed the
// platform's QR page for a fresh state, the platform sends the scanning
// user's browser to the server's callback with a code, the server exchanges
// the code for the user's WeChat identity and the client's next poll for the
// state gets a session. Unconfigured, the endpoints say so.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/rendezvous/accounts.h"
#include "internal/rendezvous/limiter.h"
#include "internal/rendezvous/store.h"

namespace velto::rendezvous {

inline constexpr std::string_view kWechatNotConfigured =
    "本服务器未配置微信登录，请使用账号密码登录";

struct WechatOptions {
  std::string appId;
  std::string appSecret;
  // The public address of this server's callback, as registered with the
  // platform: https://<host>/api/auth/wechat/callback.
  std::string redirectURL;
  std::chrono::seconds stateLifetime{300};
  size_t maxStates = 10000;
  // Login dialogs waiting at once per source (an IPv4 address or IPv6 /64,
  // and its /56 and /48): one dialog asks for a new QR code only when the
  // last one expired, so a source that holds many is hoarding them and
  // cannot take the places every other user needs.
  SourceLimits statesPerSource{20, 40, 80};

  bool Configured() const { return !appId.empty() && !appSecret.empty() && !redirectURL.empty(); }
};

// A WeChat user as the platform identifies them to this application.
struct WechatIdentity {
  std::string openID;
  std::string nickname;
};

// Turns a login code into the identity (the platform's OAuth exchange).
using WechatExchange =
    std::function<base::Result<WechatIdentity>(const base::Context& ctx, std::string_view code)>;

// The exchange against the platform's API at apiBase
// ("https://api.weixin.qq.com").
WechatExchange PlatformWechatExchange(WechatOptions options, std::string apiBase);

struct WechatQRAnswer {
  bool configured = false;
  std::string message;
  std::string state;
  std::string qrUrl;
};

struct WechatPollAnswer {
  std::string status;  // "pending", "ok" or "expired"
  std::string token;
  UserRecord user;
};

class Wechat {
 public:
  using Clock = std::chrono::steady_clock;

  Wechat(WechatOptions options, WechatExchange exchange, std::shared_ptr<Store> store,
         Accounts* accounts);

  // sourceGroup: the client's address as AddressGroup gives it.
  base::Result<WechatQRAnswer> QR(const std::string& sourceGroup);
  WechatPollAnswer Poll(const std::string& state);
  // The callback's page text for the user's browser; a refusal when the
  // state is unknown or the exchange fails.
  base::Result<std::string> Callback(const base::Context& ctx, std::string_view code,
                                     const std::string& state);

  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct State {
    Clock::time_point created;
    std::string source;
    bool done = false;
    std::string token;
    UserRecord user;
  };

  base::Result<UserRecord> userFor(const WechatIdentity& identity);
  void dropExpiredLocked(Clock::time_point now);
  // Forgets a state and gives its source's place back.
  void eraseLocked(std::unordered_map<std::string, State>::iterator it);

  WechatOptions options_;
  WechatExchange exchange_;
  std::shared_ptr<Store> store_;
  Accounts* accounts_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::mutex mu_;
  std::unordered_map<std::string, State> states_;
  SourceCounter perSource_;
};

// Percent-encoding for a query value (RFC 3986 unreserved characters kept).
std::string QueryEscape(std::string_view text);

}  // namespace velto::rendezvous
