/*
 * Limits PIN guessing by counting wrong PINs per source, per known controller and over all
 * sources, with lockouts that grow as failures go on. Admit reserves one of the remaining tries as
 * an Attempt, and the caller reports the verdict on it or drops it. Either way it ends in finish,
 * which updates the records under the mutex and may rotate the temporary PIN after releasing it. A
 * controller that proved its key and gave the right PIN gets a record of its own, apart from the
 * strangers' counts. Methods ending in Locked expect the mutex to be held.
 */
#include "internal/discovery/access/pin_guard.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "internal/base/log.h"

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;

// How long a lockout lasts, as the log says it ("1m", "32m", "1h").
std::string MinutesText(PINGuard::Clock::duration length) {
  // Only whole hours are shortened: 60 minutes gives 1h, while 90 gives 90m. Zero is kept out of
  // the hour branch and reads 0m.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(length).count();
  if (minutes > 0 && minutes % 60 == 0) return std::to_string(minutes / 60) + "h";
  return std::to_string(minutes) + "m";
}

}  // namespace

// Clearing the other guard pointer leaves one owner of the reservation, so finish runs once for it
// and the moved-from attempt does nothing when destroyed.
PINGuard::Attempt::Attempt(Attempt&& other) noexcept
    : guard(std::exchange(other.guard, nullptr)),
      source(std::move(other.source)),
      known(other.known),
      proven(std::move(other.proven)) {}

PINGuard::Attempt& PINGuard::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    // The attempt being overwritten still holds a reservation. It is given back first, while
    // source and proven still describe it, or its pending count would never come down.
    if (PINGuard* g = std::exchange(guard, nullptr)) g->finish(*this, Outcome::None);
    guard = std::exchange(other.guard, nullptr);
    source = std::move(other.source);
    known = other.known;
    proven = std::move(other.proven);
  }
  return *this;
}

PINGuard::Attempt::~Attempt() {
  // An attempt dropped without a verdict gives back its reservation and counts neither as a wrong
  // PIN nor as a right one.
  if (PINGuard* g = std::exchange(guard, nullptr)) g->finish(*this, Outcome::None);
}

void PINGuard::Attempt::Failed() {
  // The exchange makes the first verdict final: a later call or the destructor finds no guard and
  // does nothing.
  if (PINGuard* g = std::exchange(guard, nullptr)) g->finish(*this, Outcome::Wrong);
}

void PINGuard::Attempt::Succeeded() {
  if (PINGuard* g = std::exchange(guard, nullptr)) g->finish(*this, Outcome::Right);
}

PINGuard::PINGuard(std::shared_ptr<Config> config, Now now)
    : config(std::move(config)), now(std::move(now)) {}

// Tells how many checks may be under way at once, so that parallel attempts cannot get more
// guesses than there are failures left. With a threshold of 5, no failures allow 5, three allow 2,
// and seven still allow 1.
int PINGuard::allowance(int failures, int lockoutAt) {
  return failures >= lockoutAt ? 1 : lockoutAt - failures;
}

PINGuard::Clock::duration PINGuard::lockoutLength(int failures, int lockoutAt) {
  // The first lockout comes at the threshold and each further failure doubles it, so two failures
  // past it give four times kFirstLockout unless the cap is lower. Callers pass failures at or
  // above lockoutAt, as a negative shift is undefined.
  const int doublings = failures - lockoutAt;
  // 2^6 minutes is past the cap already; stop before the shift overflows.
  if (doublings >= 6) return kMaxLockout;
  return std::min<Clock::duration>(kFirstLockout * (1 << doublings), kMaxLockout);
}

bool PINGuard::dailyLimitReachedLocked(Clock::time_point t) const {
  // The queue runs from oldest to newest and is trimmed to the limit, so its front is the oldest
  // of the last kDailyFailureLimit failures. If that one is less than a day old, they all are.
  return recentFailures.size() >= static_cast<size_t>(kDailyFailureLimit) &&
         t - recentFailures.front() < kDay;
}

void PINGuard::expireGlobalLocked(Clock::time_point t) {
  // The quiet hour is counted from the end of a lockout: no wrong PIN can
  // arrive during one, so the lockout itself is no sign of a guesser gone.
  if (globalFailures > 0 && t - std::max(lastGlobalFailure, everyoneBlockedUntil) >= kQuietReset &&
      !dailyLimitReachedLocked(t)) {
    globalFailures = 0;
  }
}

PINGuard::Admission PINGuard::Admit(const std::string& source) {
  return admit(source, std::nullopt);
}

PINGuard::Admission PINGuard::Admit(const std::string& source, const IncomingOffer& offer) {
  std::optional<ProvenController> proven;
  // Checked outside the lock: a signature costs more than the bookkeeping.
  if (config && !offer.ControllerPublicKey.empty() &&
      ControllerProven(config->Snapshot().deviceId, offer)) {
    // The proof alone brings no allowance of its own. It takes effect if the key is already known,
    // or once this attempt succeeds and finish remembers it.
    proven = ProvenController{offer.ControllerPublicKey, offer.ControllerDeviceID};
  }
  return admit(source, std::move(proven));
}

const PINGuard::ProvenController* PINGuard::knownLocked(const std::string& publicKey) const {
  for (const ProvenController& known : knownControllers) {
    if (known.publicKey == publicKey) return &known;
  }
  return nullptr;
}

// Removes an older entry for the key and puts this one in front, so a changed device ID is taken
// over and the controller whose last right PIN lies furthest back is dropped first.
void PINGuard::rememberLocked(const ProvenController& controller) {
  for (auto it = knownControllers.begin(); it != knownControllers.end(); ++it) {
    if (it->publicKey == controller.publicKey) {
      knownControllers.erase(it);
      break;
    }
  }
  knownControllers.push_front(controller);
  while (knownControllers.size() > kMaxKnownControllers) {
    // A forgotten key is a stranger again; its record goes with it unless
    // a check is still under way, whose end removes it.
    auto record = knownRecords.find(knownControllers.back().publicKey);
    if (record != knownRecords.end() && record->second.pending == 0) knownRecords.erase(record);
    knownControllers.pop_back();
  }
}

PINGuard::Admission PINGuard::admit(const std::string& source,
                                    std::optional<ProvenController> proven) {
  const Clock::time_point t = now();
  std::lock_guard lock(mu);

  if (proven) {
    if (const ProvenController* known = knownLocked(proven->publicKey)) {
      // Its own allowance, whatever strangers have done.
      const bool vouched = known->deviceId == proven->deviceId;
      // This branch returns before the global checks, so a lockout for everyone does not stop a
      // known controller.
      SourceRecord& record = knownRecords[proven->publicKey];
      if (t < record.blockedUntil ||
          record.pending >= allowance(record.consecutive, kSourceLockoutAt)) {
        if (record.consecutive == 0 && record.pending == 0) knownRecords.erase(proven->publicKey);
        return {std::nullopt, Refusal::SourceLockedOut, vouched};
      }
      ++record.pending;
      // Copied before the return statement, which moves proven away.
      std::string key = proven->publicKey;
      return {Attempt(this, std::move(key), true, std::move(proven)), Refusal::SourceLockedOut,
              vouched};
    }
  }

  expireGlobalLocked(t);
  // While the daily limit holds, the threshold stands in for the failure count, so the allowance
  // is 1 and checks run one at a time even between lockouts.
  if (t < everyoneBlockedUntil ||
      globalPending >= allowance(dailyLimitReachedLocked(t) ? kGlobalLockoutAt : globalFailures,
                                 kGlobalLockoutAt)) {
    return {std::nullopt, Refusal::EveryoneLockedOut};
  }

  auto it = sources.find(source);
  if (it == sources.end()) {
    // Pruning frees nothing when every record is locked out or has a check under way. The size is
    // therefore tested again, and a new source is turned away rather than an active record lost.
    if (sources.size() >= kMaxSources) pruneLocked(t);
    if (sources.size() >= kMaxSources) return {std::nullopt, Refusal::TooManySources};
    it = sources.emplace(source, SourceRecord{}).first;
  }
  SourceRecord& record = it->second;
  if (t < record.blockedUntil ||
      record.pending >= allowance(record.consecutive, kSourceLockoutAt)) {
    return {std::nullopt, Refusal::SourceLockedOut};
  }

  ++record.pending;
  ++globalPending;
  // The attempt keeps a raw pointer to this guard, so the guard must outlive it. SourceLockedOut
  // is also returned here on admission; the attempt being present is what tells the two apart.
  return {Attempt(this, source, false, std::move(proven)), Refusal::SourceLockedOut};
}

std::optional<PINGuard::Clock::duration> PINGuard::EveryoneLockedFor() {
  const Clock::time_point t = now();
  std::lock_guard lock(mu);
  if (t < everyoneBlockedUntil) return everyoneBlockedUntil - t;
  return std::nullopt;
}

bool PINGuard::recordGlobalFailureLocked(Clock::time_point t, const std::string& source) {
  // Expiring first lets a wrong PIN after the quiet span count as 1 instead of adding to the old
  // run.
  expireGlobalLocked(t);
  if (globalFailures < INT_MAX) ++globalFailures;
  lastGlobalFailure = t;
  recentFailures.push_back(t);
  while (recentFailures.size() > static_cast<size_t>(kDailyFailureLimit)) {
    recentFailures.pop_front();
  }
  const bool daily = dailyLimitReachedLocked(t);
  if (daily || globalFailures >= kGlobalLockoutAt) {
    const Clock::duration length =
        daily ? kMaxLockout : lockoutLength(globalFailures, kGlobalLockoutAt);
    // Taking the later end keeps a check admitted before the lockout from shortening it with its
    // own late failure.
    everyoneBlockedUntil = std::max(everyoneBlockedUntil, t + length);
    audit.Write("PIN checks locked for everyone for " + MinutesText(length) + " after " +
                std::to_string(globalFailures) + " wrong PINs, the last from " + source);
  }

  // The window is fixed, starting at its first failure. Were the limit 10, the eleventh failure
  // within it would ask for a rotation and restart the count.
  if (!rotationWindowOpen || t >= rotationWindowStart + kRotationWindow) {
    rotationWindowOpen = true;
    rotationWindowStart = t;
    rotationWindowFailures = 0;
  }
  if (++rotationWindowFailures > kRotationLimit) {
    rotationWindowStart = t;
    rotationWindowFailures = 0;
    return true;
  }
  return false;
}

// Returns true, and sets length, only when a wrong PIN locks the record. An outcome of None just
// lowers the pending count.
bool PINGuard::countLocked(SourceRecord& record, Outcome outcome, Clock::time_point t,
                           Clock::duration& length) {
  if (record.pending > 0) --record.pending;
  if (outcome == Outcome::Wrong) {
    if (record.consecutive < INT_MAX) ++record.consecutive;
    record.lastFailure = t;
    if (record.consecutive >= kSourceLockoutAt) {
      length = lockoutLength(record.consecutive, kSourceLockoutAt);
      record.blockedUntil = t + length;
      return true;
    }
  } else if (outcome == Outcome::Right) {
    record.consecutive = 0;
    record.blockedUntil = {};
  }
  return false;
}

void PINGuard::finish(const Attempt& attempt, Outcome outcome) {
  // For a known controller this holds the public key, which admit passed in place of the source.
  const std::string& source = attempt.source;
  const Clock::time_point t = now();
  bool rotate = false;
  {
    std::lock_guard lock(mu);
    // A proven stranger becomes known here, though this attempt is still settled against its
    // source and the global counts.
    if (outcome == Outcome::Right && attempt.proven) rememberLocked(*attempt.proven);

    if (attempt.known) {
      // A known controller's checks touch its own record only.
      auto it = knownRecords.find(source);
      if (it != knownRecords.end()) {
        SourceRecord& record = it->second;
        Clock::duration length{};
        if (countLocked(record, outcome, t, length)) {
          const std::string deviceId = attempt.proven ? attempt.proven->deviceId : "";
          audit.Write("PIN checks locked for the known controller " + deviceId + " for " +
                      MinutesText(length) + " after " + std::to_string(record.consecutive) +
                      " wrong PINs in a row");
        }
        // A key forgotten meanwhile takes its record along once idle.
        if ((record.consecutive == 0 && record.pending == 0) ||
            (record.pending == 0 && !knownLocked(source))) {
          knownRecords.erase(it);
        }
      }
      // Returns with rotate false and the global counts untouched, so a known controller's wrong
      // PINs neither lock out others nor rotate the PIN.
      return;
    }

    if (globalPending > 0) --globalPending;

    auto it = sources.find(source);
    // Records with checks under way are never pruned, so it is there.
    if (it != sources.end()) {
      SourceRecord& record = it->second;
      Clock::duration length{};
      if (countLocked(record, outcome, t, length)) {
        audit.Write("PIN checks locked for " + source + " for " + MinutesText(length) + " after " +
                    std::to_string(record.consecutive) + " wrong PINs in a row");
      }
      if (record.consecutive == 0 && record.pending == 0) sources.erase(it);
    }

    if (outcome == Outcome::Wrong) {
      rotate = recordGlobalFailureLocked(t, source);
    } else if (outcome == Outcome::Right && t >= everyoneBlockedUntil) {
      // The owner got in: whatever was guessed before no longer matters. A
      // lockout that began while this check was under way still stands.
      globalFailures = 0;
      // The rotation window is left running, so failures from before a right PIN still count
      // towards a rotation.
      recentFailures.clear();
    }
  }

  // Outside the lock: the store takes its own, and guessing goes on being
  // counted meanwhile.
  if (!rotate || !config) return;
  auto fresh = config->RefreshPIN();
  if (!fresh.ok()) {
    base::Log("temporary PIN could not be rotated after repeated failures: " +
              fresh.error().Message());
    // The window's count has already restarted, so a failed rotation is tried again only after the
    // limit is exceeded once more.
    return;
  }
  base::Log("temporary PIN rotated after repeated failures, the last from " + source);
}

void PINGuard::pruneLocked(Clock::time_point t) {
  // One pass does both steps: forget the long quiet, and remember which of
  // the rest has been quiet longest in case the table is still full.
  auto oldest = sources.end();
  for (auto it = sources.begin(); it != sources.end();) {
    const SourceRecord& record = it->second;
    // Dropping such a record would lift its lockout, or leave finish without the record it has to
    // settle.
    if (t < record.blockedUntil || record.pending > 0) {
      ++it;
    } else if (t - record.lastFailure > kForgetAfter) {
      it = sources.erase(it);
    } else {
      if (oldest == sources.end() || record.lastFailure < oldest->second.lastFailure) oldest = it;
      ++it;
    }
  }
  // Removes one record at most, which is enough for the single source that admit is about to add.
  if (sources.size() >= kMaxSources && oldest != sources.end()) sources.erase(oldest);
}

}  // namespace velto::discovery
