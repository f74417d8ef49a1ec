// The guard that makes guessing the six-digit PIN hopeless: wrong PINs are
// counted per source and for all sources together, and a PIN is checked only
// while both still have allowance left. Admission and counting are one step,
// so a burst of simultaneous offers cannot slip past the count.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/log.h"
#include "internal/discovery/access/access.h"
#include "internal/discovery/config/config.h"

namespace velto::discovery {

// Per source (base::AddressGroup of the address for HTTP offers, a device ID
// for relayed ones): five wrong PINs in a row lock the source out for a
// minute, doubling with each further wrong PIN up to an hour; a right PIN
// clears its record.
//
// All sources together: once 10 wrong PINs have arrived within an hour, every
// PIN check is refused for a minute, doubling with each further wrong PIN up
// to an hour. A right PIN outside such a lockout, or an hour without a wrong
// PIN after the lockout, ends it. A quiet hour resets the count only while fewer
// than 20 wrong PINs have arrived in the last 24 hours; past that every wrong
// PIN locks everyone out for the full hour. So a patient guesser, however
// many addresses or device IDs it uses, gets a few dozen guesses a day.
//
// More than 100 wrong PINs within an hour from all sources together replace
// the temporary PIN with new random digits.
//
// Controllers this host has let in before keep an allowance of their own:
// an offer signed (for this host and this very SDP) by the device key of a
// controller whose PIN was right before is counted against that key alone,
// as a source of its own, and passes the lockout of all sources, so that
// strangers' guesses cannot lock the rightful user out. Its wrong PINs do
// not count against everyone either. The host remembers the keys of the
// kMaxKnownControllers controllers let in most recently, in memory: a
// restart forgets them, as it forgets every count. Safe for concurrent use.
class PINGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // One PIN check let through by Admit. Until its outcome is recorded it
  // uses up allowance of its source and of all sources; dropped without an
  // outcome (the offer was refused before its PIN was looked at) it gives
  // the allowance back. The guard must outlive its attempts.
  // A controller whose offer carries a valid signature by its device key.
  struct ProvenController {
    std::string publicKey;
    std::string deviceId;
  };

  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // The PIN was wrong; may lock the source or everyone out, may rotate the PIN.
    void Failed();
    // The PIN was right; a proven controller's key is remembered.
    void Succeeded();

   private:
    friend class PINGuard;
    Attempt(PINGuard* guard, std::string source, bool known, std::optional<ProvenController> proven)
        : guard(guard), source(std::move(source)), known(known), proven(std::move(proven)) {}

    PINGuard* guard = nullptr;  // null once the outcome is recorded
    std::string source;         // the key itself for a known controller
    bool known = false;         // counted against a known controller's allowance
    std::optional<ProvenController> proven;
  };

  // Why Admit refused.
  enum class Refusal { SourceLockedOut, EveryoneLockedOut, TooManySources };

  explicit PINGuard(std::shared_ptr<Config> config, Now now = Clock::now);

  // One PIN check from source, or the reason there is none: the source or
  // every source is locked out, their allowance is taken by checks under
  // way, or the table of sources is full of sources that may not be
  // forgotten (a newcomer then counts as locked out).
  struct Admission {
    std::optional<Attempt> attempt;
    Refusal refusal = Refusal::SourceLockedOut;  // when attempt is empty
    // The offer is signed by a key this host let in before with the same
    // device ID: the host vouches for the ID (IncomingOffer's
    // ControllerVerified for an offer that no server vouches for).
    bool vouched = false;
  };
  Admission Admit(const std::string& source);
  // The same for an offer that may carry the controller's signature: one
  // that verifies for this host, by a key let in before, is counted against
  // that key's allowance instead of source's and everyone's.
  Admission Admit(const std::string& source, const IncomingOffer& offer);

  // How much longer the lockout of all sources lasts, when one is under way.
  std::optional<Clock::duration> EveryoneLockedFor();

  // The bounds, for callers and tests.
  static constexpr int kSourceLockoutAt = 5;
  static constexpr int kGlobalLockoutAt = 10;
  static constexpr int kDailyFailureLimit = 20;
  static constexpr size_t kMaxSources = 4096;
  static constexpr Clock::duration kFirstLockout = std::chrono::minutes(1);
  static constexpr Clock::duration kMaxLockout = std::chrono::hours(1);
  static constexpr Clock::duration kQuietReset = std::chrono::hours(1);
  static constexpr Clock::duration kDay = std::chrono::hours(24);
  // Wrong PINs from all sources together within one window that the
  // temporary PIN survives.
  static constexpr int kRotationLimit = 100;
  static constexpr Clock::duration kRotationWindow = std::chrono::hours(1);
  // A full table forgets sources quiet for longer than this first.
  static constexpr Clock::duration kForgetAfter = std::chrono::hours(1);
  // Controllers' keys remembered, the most recently let in.
  static constexpr size_t kMaxKnownControllers = 64;

 private:
  struct SourceRecord {
    int consecutive = 0;  // wrong PINs in a row
    int pending = 0;      // admitted checks without an outcome yet
    Clock::time_point blockedUntil{};
    Clock::time_point lastFailure{};
  };

  enum class Outcome { None, Wrong, Right };
  void finish(const Attempt& attempt, Outcome outcome);
  Admission admit(const std::string& source, std::optional<ProvenController> proven);

  // Lock held for these.
  const ProvenController* knownLocked(const std::string& publicKey) const;
  void rememberLocked(const ProvenController& controller);
  // Counts the outcome against a record; true when it locked the record out
  // just now (the length is in length).
  static bool countLocked(SourceRecord& record, Outcome outcome, Clock::time_point now,
                          Clock::duration& length);

  // The checks of one source (or of all) that may be under way at once:
  // what is left before the lockout, and one at a time once it has begun.
  static int allowance(int failures, int lockoutAt);
  static Clock::duration lockoutLength(int failures, int lockoutAt);

  // Lock held for all of these.
  bool dailyLimitReachedLocked(Clock::time_point now) const;
  void expireGlobalLocked(Clock::time_point now);
  bool recordGlobalFailureLocked(Clock::time_point now, const std::string& source);
  // Forgets sources that are neither locked out, nor under way, nor
  // recently failing; failing that, the one of the rest whose last wrong PIN
  // is oldest. Never forgets a locked out source, or flooding the table would
  // unlock it.
  void pruneLocked(Clock::time_point now);

  std::shared_ptr<Config> config;
  Now now;
  std::mutex mu;
  std::unordered_map<std::string, SourceRecord> sources;
  // Known controllers, the most recently let in first, and the records of
  // those with wrong PINs or checks under way, by public key.
  std::deque<ProvenController> knownControllers;
  std::unordered_map<std::string, SourceRecord> knownRecords;

  // All sources together.
  int globalFailures = 0;  // wrong PINs since the count was last reset
  int globalPending = 0;
  Clock::time_point lastGlobalFailure{};
  Clock::time_point everyoneBlockedUntil{};
  std::deque<Clock::time_point> recentFailures;  // the last kDailyFailureLimit

  // The rotation's fixed window, opened by the first wrong PIN after the
  // last one ended.
  bool rotationWindowOpen = false;
  Clock::time_point rotationWindowStart{};
  int rotationWindowFailures = 0;

  // Lockouts and rotations, with the source that caused them; never a PIN.
  base::ThrottledLog audit;
};

}  // namespace velto::discovery
