// Accounts: registration, password login, logout and the user a token
// stands for. Password hashing is costly on purpose, so it is rationed:
// attempts are counted per source address, and failures per account and
// source, before any hash is computed, and only a few hashes run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/rendezvous/limiter.h"
#include "internal/rendezvous/secrets.h"
#include "internal/rendezvous/store.h"

namespace velto::rendezvous {

// Texts the client shows its user.
inline constexpr std::string_view kWrongPassword = "用户名或密码错误";
inline constexpr std::string_view kUsernameTaken = "用户名已被注册";
inline constexpr std::string_view kInvalidUsername =
    "用户名不能为空，不能含控制字符，且不能超过 64 字节";
inline constexpr std::string_view kInvalidPassword = "密码长度须为 8 到 256 字节";
inline constexpr std::string_view kTooManyAttempts = "尝试次数过多，请稍后再试";
inline constexpr std::string_view kRegistrationClosed = "本服务器未开放注册";
inline constexpr std::string_view kSessionExpired = "登录已失效，请重新登录";
inline constexpr std::string_view kServerBusy = "服务器繁忙，请稍后再试";

struct AccountsOptions {
  bool openRegistration = true;
  PasswordCost cost;
  // Wrong passwords per account name and source, with a growing wait (see
  // LoginGuard): a guessing source is slowed to a crawl, while the owner's
  // right password from any other source, or from one it logged in from
  // before, still passes.
  LoginGuardOptions passwordFailures;
  // Logins and registrations per source address (IPv4, or IPv6 /64).
  AttemptLimiter::Limits perSource{30, std::chrono::minutes(5), 100000};
  // Hashes computed at once; 0: the number of processor cores (at least 2).
  size_t concurrentHashes = 0;
  std::chrono::milliseconds hashWait{10000};
};

struct Session {
  std::string token;  // given to the client once, never kept
  UserRecord user;
};

class Accounts {
 public:
  using Clock = std::chrono::steady_clock;

  Accounts(std::shared_ptr<Store> store, AccountsOptions options);

  // sourceGroup: the client's address as AddressGroup gives it.
  base::Result<Session> Register(const base::Context& ctx, std::string_view username,
                                 std::string_view password, const std::string& sourceGroup);
  base::Result<Session> Login(const base::Context& ctx, std::string_view username,
                              std::string_view password, const std::string& sourceGroup);
  // Ends the token's session; a refusal (401) when there is none.
  base::Error Logout(std::string_view token);
  // The user of a token; nullopt for an empty or unknown token.
  base::Result<std::optional<UserRecord>> UserOf(std::string_view token);
  // A session for a user the caller has identified another way (WeChat).
  base::Result<Session> StartSession(const UserRecord& user);

  // Told the digest of every token that logs out.
  void SetOnLogout(std::function<void(const std::string& tokenDigest)> onLogout);

  // For tests: the clock the limiters count by.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  // Waits for a place to hash in; false when none frees in time.
  bool acquireHashSlot(const base::Context& ctx);
  void releaseHashSlot();

  std::shared_ptr<Store> store_;
  AccountsOptions options_;
  LoginGuard passwordFailures_;
  AttemptLimiter perSource_;
  // Checked when the account does not exist, so that the answer takes as
  // long as for a wrong password and does not tell which names exist.
  std::string decoyHash_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  std::mutex mu_;
  std::condition_variable slotFreed_;
  size_t hashing_ = 0;
  size_t maxHashing_;
  std::function<void(const std::string&)> onLogout_;
};

// The name as the server keeps it: ASCII white space around it removed.
std::string NormalizeUsername(std::string_view username);
// 1 to 64 bytes without control characters.
bool ValidUsername(std::string_view username);

}  // namespace velto::rendezvous
