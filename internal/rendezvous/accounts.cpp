/*
 * Carries out registration, login and logout on top of a store, and limits how much password
 * hashing clients can cause. Register and Login make the cheap checks first, then count the
 * attempt, then wait for a hash slot, and both end in StartSession. Logout and UserOf find a
 * session by the digest of its token, since the token itself is not stored. mu_ guards the number
 * of running hashes and the logout callback, and is not held while a hash is computed or the
 * callback runs.
 */
#include "internal/rendezvous/accounts.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/timestamp.h"
#include "internal/rendezvous/refusal.h"

namespace velto::rendezvous {

using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxUsernameBytes = 64;
constexpr size_t kMinPasswordBytes = 8;
constexpr size_t kMaxPasswordBytes = 256;

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Does not trim, so callers normalise first.
bool ValidUsername(std::string_view name) {
  if (name.empty() || name.size() > kMaxUsernameBytes) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xE4 is negative and would count as below 0x20;
    // the cast keeps non-ASCII names valid.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

namespace {

// Counts bytes, not characters: three Chinese characters of 3 bytes each make 9 and pass.
bool validPassword(std::string_view password) {
  return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

// Folds ASCII letters only, so "Alice" and "ALICE" share one failure count; other bytes stay as
// they are.
std::string accountKey(std::string_view username) {
  std::string key(username);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The store's failures are the operator's business; the client learns only
// that the server could not do it.
Error storeFailure(std::string_view what, const Error& err) {
  base::Log("accounts: " + std::string(what) + ": " + err.Message());
  return err;
}

}  // namespace

std::string NormalizeUsername(std::string_view username) {
  while (!username.empty() && isASCIISpace(username.front())) username.remove_prefix(1);
  while (!username.empty() && isASCIISpace(username.back())) username.remove_suffix(1);
  return std::string(username);
}

Accounts::Accounts(std::shared_ptr<Store> store, AccountsOptions options)
    : store_(std::move(store)),
      options_(options),
      passwordFailures_(options.passwordFailures),
      perSource_(options.perSource) {
  maxHashing_ = options_.concurrentHashes;
  // hardware_concurrency may return 0 when the number is unknown; without the minimum no hash
  // could ever start.
  if (maxHashing_ == 0) maxHashing_ = std::max(2u, std::thread::hardware_concurrency());
  // Made with the same cost as real hashes, or checking it would take a different time.
  Result<std::string> decoy = HashPassword("not a password of anyone", options_.cost);
  // Without a decoy an unknown name answers sooner; that is all it costs.
  if (decoy.ok()) decoyHash_ = *decoy;
}

void Accounts::SetOnLogout(std::function<void(const std::string&)> onLogout) {
  std::lock_guard lock(mu_);
  onLogout_ = std::move(onLogout);
}

// Each true must be followed by one releaseHashSlot, or the place is lost for good. A free place
// is taken at once, even if the context is already done.
bool Accounts::acquireHashSlot(const base::Context& ctx) {
  const auto deadline = Clock::now() + options_.hashWait;
  std::unique_lock lock(mu_);
  // Checked again after each wake-up, which may be spurious or come after another thread took the
  // place.
  while (hashing_ >= maxHashing_) {
    if (ctx.IsDone() || Clock::now() >= deadline) return false;
    // Woken by a freed place, or every 100 ms to look at the context.
    slotFreed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  ++hashing_;
  return true;
}

void Accounts::releaseHashSlot() {
  {
    std::lock_guard lock(mu_);
    --hashing_;
  }
  slotFreed_.notify_one();
}

Result<Session> Accounts::Register(const base::Context& ctx, std::string_view username,
                                   std::string_view password, const std::string& sourceGroup) {
  if (!options_.openRegistration) return Refuse(403, std::string(kRegistrationClosed));
  std::string name = NormalizeUsername(username);
  if (!ValidUsername(name)) return Refuse(400, std::string(kInvalidUsername));
  if (!validPassword(password)) return Refuse(400, std::string(kInvalidPassword));
  // Comes after the format checks, so a mistyped form does not use up an attempt.
  if (!perSource_.Allow(sourceGroup, now_())) return Refuse(429, std::string(kTooManyAttempts));

  if (!acquireHashSlot(ctx)) return Refuse(503, std::string(kServerBusy));
  Result<std::string> hash = HashPassword(password, options_.cost);
  // Released before the result is looked at, so a failed hash gives its place back too.
  releaseHashSlot();
  if (!hash.ok()) return storeFailure("hash password", hash.error());

  Result<UserRecord> user = store_->CreateUser(name, *hash, "", base::UnixMillisNow());
  if (!user.ok()) {
    // No look-up precedes the creation; the store itself reports a name that is taken.
    if (user.error().Is(ErrUsernameTaken())) return Refuse(409, std::string(kUsernameTaken));
    return storeFailure("create user", user.error());
  }
  return StartSession(*user);
}

Result<Session> Accounts::Login(const base::Context& ctx, std::string_view username,
                                std::string_view password, const std::string& sourceGroup) {
  std::string name = NormalizeUsername(username);
  if (!ValidUsername(name) || password.size() > kMaxPasswordBytes) {
    return Refuse(401, std::string(kWrongPassword));
  }
  // Counted before anything is checked, so that attempts running at the
  // same time cannot all slip under the limit.
  auto now = now_();
  if (!perSource_.Allow(sourceGroup, now)) return Refuse(429, std::string(kTooManyAttempts));
  const std::string key = accountKey(name);
  if (!passwordFailures_.Begin(key, sourceGroup, now)) {
    return Refuse(429, std::string(kTooManyAttempts));
  }

  Result<std::optional<UserRecord>> user = store_->UserByName(name);
  if (!user.ok()) return storeFailure("find user", user.error());
  if (!acquireHashSlot(ctx)) return Refuse(503, std::string(kServerBusy));
  bool matches = false;
  // An account with an empty hash takes the decoy path like an unknown name, so no password can
  // log in to it.
  if (*user && !(*user)->passwordHash.empty()) {
    matches = VerifyPassword((*user)->passwordHash, password);
  } else if (!decoyHash_.empty()) {
    // The result is dropped on purpose: even a match with the decoy must leave matches false.
    VerifyPassword(decoyHash_, password);
  }
  releaseHashSlot();
  if (!matches) return Refuse(401, std::string(kWrongPassword));
  passwordFailures_.Succeeded(key, sourceGroup, now_());
  // matches is true only if a user was found, so the double dereference is valid.
  return StartSession(**user);
}

Result<Session> Accounts::StartSession(const UserRecord& user) {
  Result<std::string> token = NewToken();
  if (!token.ok()) return storeFailure("new token", token.error());
  if (Error err = store_->AddSession(TokenDigest(*token), user.id, base::UnixMillisNow())) {
    return storeFailure("add session", err);
  }
  return Session{*token, user};
}

Error Accounts::Logout(std::string_view token) {
  Result<std::optional<UserRecord>> user = UserOf(token);
  if (!user.ok()) return user.error();
  if (!*user) return Refuse(401, std::string(kSessionExpired));
  const std::string digest = TokenDigest(token);
  if (Error err = store_->RemoveSession(digest)) return storeFailure("remove session", err);
  // Copied under the lock and called outside it, so the callback may itself use methods that take
  // mu_ without a deadlock.
  std::function<void(const std::string&)> onLogout;
  {
    std::lock_guard lock(mu_);
    onLogout = onLogout_;
  }
  if (onLogout) onLogout(digest);
  return Error();
}

Result<std::optional<UserRecord>> Accounts::UserOf(std::string_view token) {
  if (token.empty()) return std::optional<UserRecord>();
  Result<std::optional<UserRecord>> user = store_->UserBySession(TokenDigest(token));
  if (!user.ok()) return storeFailure("find session", user.error());
  return user;
}

}  // namespace velto::rendezvous
