/*
 * Keeps a table of short-lived login states and moves each through QR, Callback and Poll. QR
 * creates the state and the page address that carries it, Callback turns the platform's code into
 * an account and a session stored under the state, and Poll hands that session over and forgets
 * the state. One mutex guards the table and the places counted per source, and it is not held
 * during requests to the platform. Each state holds one place for its source until it is erased.
 */
#include "internal/rendezvous/wechat.h"

#include <array>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/timestamp.h"
#include "internal/net/http/transfer.h"
#include "internal/rendezvous/refusal.h"

namespace velto::rendezvous {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kQRPage = "https://open.weixin.qq.com/connect/qrconnect";
constexpr size_t kMaxPlatformAnswer = 65536;
constexpr size_t kMaxNicknameBytes = 48;

// Gives two digits per byte, high half first: 0xA7 becomes "a7". The buffer limits bytes to 32,
// and an empty result means the random source failed.
std::string randomHex(size_t bytes) {
  std::array<unsigned char, 32> raw{};
  if (base::RandomBytes(raw.data(), bytes)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out += kDigits[raw[i] >> 4];
    out += kDigits[raw[i] & 15];
  }
  return out;
}

// One GET of the platform's API; its answers are JSON with "errcode" set
// on failure.
Result<json::Value> platformGet(const base::Context& ctx, const std::string& url) {
  net::http::Request request;
  request.url = url;
  // The size and time limits keep a faulty answer from using up memory or holding the callback for
  // long.
  request.maxBody = kMaxPlatformAnswer;
  request.timeout = std::chrono::seconds(10);
  Result<net::http::Response> response = net::http::Transfer(ctx, request);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return Error::New("wechat: HTTP " + std::to_string(response->status));
  }
  Result<json::Value> value = json::Parse(response->body);
  if (!value.ok()) return value.error();
  if (!value->is_object()) return Error::New("wechat: answer is not an object");
  auto code = value->find("errcode");
  // A missing errcode and a numeric 0 both mean success. Any other value is a failure, even the
  // string "0".
  if (code != value->end() && !(code->is_number() && code->get<int64_t>() == 0)) {
    auto message = value->find("errmsg");
    return Error::New("wechat: " + (message != value->end() && message->is_string()
                                        ? message->get<std::string>()
                                        : std::string("error")));
  }
  return value;
}

// A missing member and one of another type both come back empty, so callers need a single check.
std::string textMember(const json::Value& value, std::string_view key) {
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The nickname's first bytes, not cutting a UTF-8 sequence.
std::string shortName(std::string name) {
  if (name.size() <= kMaxNicknameBytes) return name;
  // name[end] is the first byte to be dropped. If it continues a character, the cut moves back to
  // where that character starts: one ASCII letter and sixteen three-byte characters make 49 bytes,
  // bytes 48 and 47 are continuations, and the name is cut to 46.
  size_t end = kMaxNicknameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

}  // namespace

// Works byte by byte, so a space becomes %20 and "é" in UTF-8 becomes %C3%A9. An '&' or '=' in a
// value cannot start another parameter. A '%' is escaped too, so text must be passed through once
// only.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char shifted right would index before the table.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

WechatExchange PlatformWechatExchange(WechatOptions options, std::string apiBase) {
  // The function owns its copies of the options and the address, so it can outlive the caller's.
  return [options = std::move(options), apiBase = std::move(apiBase)](
             const base::Context& ctx, std::string_view code) -> Result<WechatIdentity> {
    Result<json::Value> token =
        platformGet(ctx, apiBase + "/sns/oauth2/access_token?appid=" + QueryEscape(options.appId) +
                             "&secret=" + QueryEscape(options.appSecret) +
                             "&code=" + QueryEscape(code) + "&grant_type=authorization_code");
    if (!token.ok()) return token.error();
    WechatIdentity identity;
    identity.openID = textMember(*token, "openid");
    std::string accessToken = textMember(*token, "access_token");
    // Both are needed: the openID finds the account, and the token is required for the second
    // request.
    if (identity.openID.empty() || accessToken.empty()) {
      return Error::New("wechat: no identity in the answer");
    }
    // The nickname is a courtesy; without it the account gets a made-up name.
    Result<json::Value> info =
        platformGet(ctx, apiBase + "/sns/userinfo?access_token=" + QueryEscape(accessToken) +
                             "&openid=" + QueryEscape(identity.openID));
    if (info.ok()) identity.nickname = shortName(textMember(*info, "nickname"));
    return identity;
  };
}

// accounts is kept as a plain pointer and must outlive this object. perSource_ reads its limits
// from options_, which is declared earlier and so already filled.
Wechat::Wechat(WechatOptions options, WechatExchange exchange, std::shared_ptr<Store> store,
               Accounts* accounts)
    : options_(std::move(options)),
      exchange_(std::move(exchange)),
      store_(std::move(store)),
      accounts_(accounts),
      perSource_(options_.statesPerSource) {}

// Call with mu_ held. The place is released first because the source's name lives in the entry
// being erased.
void Wechat::eraseLocked(std::unordered_map<std::string, State>::iterator it) {
  perSource_.Release(it->second.source);
  states_.erase(it);
}

void Wechat::dropExpiredLocked(Clock::time_point now) {
  for (auto it = states_.begin(); it != states_.end();) {
    // Erasing invalidates only the erased iterator, so the next one is taken beforehand.
    auto next = std::next(it);
    if (now - it->second.created >= options_.stateLifetime) eraseLocked(it);
    it = next;
  }
}

Result<WechatQRAnswer> Wechat::QR(const std::string& sourceGroup) {
  WechatQRAnswer answer;
  if (!options_.Configured() || !exchange_) {
    answer.message = std::string(kWechatNotConfigured);
    return answer;
  }
  // 16 bytes give 32 hex digits, which is why the state goes into the address below without
  // escaping.
  std::string state = randomHex(16);
  if (state.empty()) return Error::New("wechat: no random state");
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    bool placed = perSource_.Acquire(sourceGroup);
    // Expired states stay until they are polled or swept here. The sweep walks the whole table, so
    // it runs only when a limit is reached, and the source then gets a second try at a place.
    if (!placed || states_.size() >= options_.maxStates) {
      dropExpiredLocked(now);
      if (!placed) placed = perSource_.Acquire(sourceGroup);
      if (!placed) return Refuse(429, std::string(kTooManyAttempts));
    }
    if (states_.size() >= options_.maxStates) {
      // No state will be stored, so nothing would give this place back later.
      perSource_.Release(sourceGroup);
      return Refuse(503, std::string(kServerBusy));
    }
    State fresh;
    fresh.created = now;
    fresh.source = sourceGroup;
    states_[state] = std::move(fresh);
  }
  answer.configured = true;
  answer.state = state;
  answer.qrUrl = std::string(kQRPage) + "?appid=" + QueryEscape(options_.appId) +
                 "&redirect_uri=" + QueryEscape(options_.redirectURL) +
                 "&response_type=code&scope=snsapi_login&state=" + state + "#wechat_redirect";
  return answer;
}

WechatPollAnswer Wechat::Poll(const std::string& state) {
  WechatPollAnswer answer;
  std::lock_guard lock(mu_);
  auto it = states_.find(state);
  // Unknown, already collected and too old all read as "expired". Age counts even for a finished
  // login, so a session not fetched in time is dropped with its state.
  if (it == states_.end() || now_() - it->second.created >= options_.stateLifetime) {
    if (it != states_.end()) eraseLocked(it);
    answer.status = "expired";
    return answer;
  }
  if (!it->second.done) {
    answer.status = "pending";
    return answer;
  }
  // The session goes to the first poll only.
  answer.status = "ok";
  // Moved out before the entry is erased; a second poll for the same state then gets "expired".
  answer.token = std::move(it->second.token);
  answer.user = std::move(it->second.user);
  eraseLocked(it);
  return answer;
}

Result<std::string> Wechat::Callback(const base::Context& ctx, std::string_view code,
                                     const std::string& state) {
  if (!options_.Configured() || !exchange_) return Refuse(404, std::string(kWechatNotConfigured));
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(state);
    // Checked before the exchange, so that an unknown or finished state costs no request to the
    // platform.
    if (it == states_.end() || it->second.done ||
        now_() - it->second.created >= options_.stateLifetime) {
      return Refuse(400, "二维码已过期，请在 Velto 中刷新二维码");
    }
  }
  if (code.empty() || code.size() > 512) return Refuse(400, "微信未返回登录凭据");
  // Runs without the lock: the platform's exchange makes up to two requests of ten seconds each,
  // and holding mu_ would stall every poll and new QR code meanwhile.
  Result<WechatIdentity> identity = exchange_(ctx, code);
  if (!identity.ok()) {
    // The details go to the log, and the user's browser gets a general text.
    base::Log("wechat: login exchange failed: " + identity.error().Message());
    return Refuse(502, "微信登录失败，请重试");
  }
  Result<UserRecord> user = userFor(*identity);
  if (!user.ok()) return user.error();
  Result<Session> session = accounts_->StartSession(*user);
  if (!session.ok()) return session.error();
  std::lock_guard lock(mu_);
  // Looked up again because the entry may have been erased or finished while the lock was free. Of
  // two callbacks for one state, the first to arrive here sets done and the other is refused.
  auto it = states_.find(state);
  if (it == states_.end() || it->second.done)
    return Refuse(400, "二维码已过期，请在 Velto 中刷新二维码");
  it->second.done = true;
  it->second.token = session->token;
  it->second.user = session->user;
  return std::string("登录成功，请回到 Velto。");
}

Result<UserRecord> Wechat::userFor(const WechatIdentity& identity) {
  // The outer result tells whether the store could answer, the inner optional whether this openID
  // has an account.
  Result<std::optional<UserRecord>> known = store_->UserByWechat(identity.openID);
  if (!known.ok()) return known.error();
  if (*known) return **known;
  // A new account for this WeChat user: the nickname when it is free, else
  // a name of its own.
  std::string name = NormalizeUsername(identity.nickname);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Only the first attempt may use the nickname. If it is invalid or taken, each attempt draws a
    // new name with eight random hex digits, such as "wechat-3f09c2d1".
    if (!ValidUsername(name) || attempt > 0) name = "wechat-" + randomHex(4);
    Result<UserRecord> created =
        store_->CreateUser(name, "", identity.openID, base::UnixMillisNow());
    if (created.ok()) return created;
    // Only a taken name is worth another attempt; any other store error is returned as it is.
    if (!created.error().Is(ErrUsernameTaken())) return created.error();
    // The openID may have been bound meanwhile by a parallel callback.
    Result<std::optional<UserRecord>> again = store_->UserByWechat(identity.openID);
    if (again.ok() && *again) return **again;
  }
  return Error::New("wechat: no free username");
}

}  // namespace velto::rendezvous
