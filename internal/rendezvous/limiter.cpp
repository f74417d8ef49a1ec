/*
 * Decides whether a key, an address group or a login may go on, from counters kept in memory under
 * each object's own mutex. Callers pass in the time; nothing here reads a clock. The source-based
 * classes turn a group into keys with SourceKeys and check those before counting on them, so a
 * refusal takes no part of the places. LoginGuard counts a failure in Begin and corrects it in
 * Succeeded, which needs the same account and group.
 */
#include "internal/rendezvous/limiter.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace velto::rendezvous {

bool AttemptLimiter::Allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it != windows_.end() && now - it->second.start < limits_.window) {
    if (it->second.attempts >= limits_.attempts) return false;
    ++it->second.attempts;
    return true;
  }
  // An expired window still has its entry, which is reused below without growing the table, so
  // only an unknown key has to pass the size checks.
  const bool known = it != windows_.end();
  if (!known && windows_.size() >= limits_.maxKeys && now >= nextSweep_) {
    // At most one sweep a second: a flood of new keys must not turn every
    // attempt into a walk over the whole table.
    nextSweep_ = now + std::chrono::seconds(1);
    std::erase_if(windows_,
                  [&](const auto& entry) { return now - entry.second.start >= limits_.window; });
  }
  if (!known && windows_.size() >= limits_.maxKeys) return false;
  // A new window is stored with one attempt already counted and no comparison, so a limit of zero
  // has to be caught here.
  if (limits_.attempts == 0) return false;
  windows_[key] = Window{now, 1};
  return true;
}

bool AttemptLimiter::Available(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it != windows_.end() && now - it->second.start < limits_.window) {
    return it->second.attempts < limits_.attempts;
  }
  return limits_.attempts > 0;
}

void AttemptLimiter::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  windows_.erase(key);
}

namespace {

// The IPv6 network of the /64 group with only its first prefix bits kept.
std::string widerNetwork(std::string_view group, int prefix) {
  std::string_view address = group.substr(0, group.size() - 3);  // without "/64"
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address_v6(std::string(address), ec);
  if (ec) return {};
  auto bytes = parsed.to_bytes();
  // Clears whole bytes, so prefix must be a multiple of 8. For /56 seven bytes stay:
  // 2001:db8:1:2ff:: becomes 2001:db8:1:200::, the same key for every /64 in that /56.
  std::fill(bytes.begin() + prefix / 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes, parsed.scope_id()).to_string() + "/" +
         std::to_string(prefix);
}

}  // namespace

std::vector<std::string> SourceKeys(std::string_view group) {
  if (group.empty()) return {};
  std::vector<std::string> keys{std::string(group)};
  // Link-local networks (with a zone) are one link's, not a subscriber's.
  if (group.size() > 3 && group.substr(group.size() - 3) == "/64" &&
      group.find('%') == std::string_view::npos) {
    // The order gives the positions SourceLimits::At expects: /56 at 1, /48 at 2. Both parse the
    // same address, so a bad one drops both and neither takes the other's place.
    for (int prefix : {56, 48}) {
      std::string wider = widerNetwork(group, prefix);
      if (!wider.empty()) keys.push_back(std::move(wider));
    }
  }
  return keys;
}

// Checks in one pass and counts in a second under the same lock, so a full /48, found last, leaves
// the /64 and /56 untouched. An empty group has no keys and holds nothing.
bool SourceCounter::Acquire(const std::string& group) {
  std::vector<std::string> keys = SourceKeys(group);
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = held_.find(keys[i]);
    if ((it == held_.end() ? 0 : it->second) >= limits_.At(i)) return false;
  }
  for (const std::string& key : keys) ++held_[key];
  return true;
}

void SourceCounter::Release(const std::string& group) {
  std::vector<std::string> keys = SourceKeys(group);
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) {
    auto it = held_.find(key);
    // Erasing at zero keeps the table to networks in use; a key that is not there is skipped.
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }
}

size_t SourceCounter::Held(const std::string& group) {
  std::lock_guard lock(mu_);
  auto it = held_.find(group);
  return it == held_.end() ? 0 : it->second;
}

SourceRation::SourceRation(SourceLimits limits, Clock::duration window, size_t maxKeys)
    : limits_(limits), window_(window), maxKeys_(maxKeys) {}

bool SourceRation::Allow(const std::string& group, Clock::time_point now) {
  std::vector<std::string> keys = SourceKeys(group);
  if (keys.empty()) return false;
  std::lock_guard lock(mu_);
  size_t fresh = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = windows_.find(keys[i]);
    if (it == windows_.end() || now - it->second.start >= window_) {
      ++fresh;
      if (limits_.At(i) == 0) return false;
    } else if (it->second.attempts >= limits_.At(i)) {
      return false;
    }
  }
  if (fresh > 0 && windows_.size() + fresh > maxKeys_ && now >= nextSweep_) {
    nextSweep_ = now + std::chrono::seconds(1);
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= window_; });
  }
  // As AttemptLimiter: a full table refuses newcomers rather than forget
  // windows still running.
  if (fresh > 0 && windows_.size() + fresh > maxKeys_) return false;
  for (const std::string& key : keys) {
    Window& window = windows_[key];
    // A count of zero marks an entry operator[] has just made. Its start is the clock's epoch,
    // which may lie less than a window back, so age alone would not tell.
    if (window.attempts == 0 || now - window.start >= window_) window = Window{now, 0};
    ++window.attempts;
  }
  return true;
}

bool LoginGuard::knownLocked(const std::string& key, Clock::time_point now) {
  auto it = succeeded_.find(key);
  return it != succeeded_.end() && now - it->second < options_.rememberSuccess;
}

void LoginGuard::sweepLocked(Clock::time_point now) {
  if (now < nextSweep_) return;
  // At most one walk over the tables a second, however many newcomers.
  nextSweep_ = now + std::chrono::seconds(1);
  // With a maxBackoff longer than forgetFailures, age alone would drop an entry whose wait is
  // still running.
  std::erase_if(failures_, [&](const auto& entry) {
    return now - entry.second.last >= options_.forgetFailures && now >= entry.second.waitUntil;
  });
  std::erase_if(succeeded_,
                [&](const auto& entry) { return now - entry.second >= options_.rememberSuccess; });
  std::erase_if(accountFailures_, [&](const auto& entry) {
    return now - entry.second.start >= options_.attackWindow;
  });
}

bool LoginGuard::Begin(const std::string& account, const std::string& group,
                       Clock::time_point now) {
  std::vector<std::string> keys = SourceKeys(group);
  if (keys.empty()) return false;
  std::lock_guard lock(mu_);
  const bool known = knownLocked(account + "\n" + group, now);
  // A source that has logged in before answers for its own failures only.
  if (known) keys.resize(1);
  std::vector<std::string> entries;
  size_t fresh = 0;
  // Only looks: an attempt during a wait is refused uncounted, so it does not lengthen that wait.
  for (const std::string& key : keys) {
    entries.push_back(account + "\n" + key);
    auto it = failures_.find(entries.back());
    if (it == failures_.end()) {
      ++fresh;
    } else if (now < it->second.waitUntil) {
      return false;
    }
  }
  Window& attack = accountFailures_[account];
  // Renewed before sweepLocked can run: the sweep erases account windows that have run out, and
  // attack must still refer to a live entry afterwards.
  if (now - attack.start >= options_.attackWindow || attack.count == 0) attack = Window{now, 0};
  // Read before this attempt is counted: with a limit of 50, the 51st in the window is the first
  // affected.
  const bool underAttack = attack.count >= options_.attackFailures;
  if (fresh > 0 && failures_.size() + fresh > options_.maxEntries) {
    sweepLocked(now);
    if (failures_.size() + fresh > options_.maxEntries) return false;
  }
  ++attack.count;
  for (size_t i = 0; i < entries.size(); ++i) {
    Failures& entry = failures_[entries[i]];
    if (entry.count > 0 && now - entry.last >= options_.forgetFailures) entry = Failures{};
    ++entry.count;
    entry.last = now;
    size_t free = options_.freeFailures.At(i);
    if (i == 0 && underAttack && !known) free = std::min<size_t>(free, 1);
    // With 5 free, the fifth failure is still let through but sets a wait of one minute. The sixth
    // sets two, the tenth 32, and the eleventh's 64 are cut to the hour of maxBackoff.
    if (entry.count >= free) {
      // 1, 2, 4 ... times the first wait, up to the longest.
      const size_t doublings = std::min<size_t>(entry.count - free, 20);
      auto wait = options_.firstBackoff * (size_t{1} << doublings);
      entry.waitUntil = now + std::min<Clock::duration>(wait, options_.maxBackoff);
    }
  }
  return true;
}

void LoginGuard::Succeeded(const std::string& account, const std::string& group,
                           Clock::time_point now) {
  std::vector<std::string> keys = SourceKeys(group);
  if (keys.empty()) return;
  std::lock_guard lock(mu_);
  failures_.erase(account + "\n" + keys[0]);
  // The attempt counted as a failure of the wider networks and the account
  // too; it was none.
  for (size_t i = 1; i < keys.size(); ++i) {
    auto it = failures_.find(account + "\n" + keys[i]);
    // The entry may have been swept or started anew since Begin; at zero the count would wrap.
    if (it != failures_.end() && it->second.count > 0) --it->second.count;
  }
  auto attack = accountFailures_.find(account);
  if (attack != accountFailures_.end() && attack->second.count > 0) --attack->second.count;
  if (succeeded_.size() >= options_.maxEntries) sweepLocked(now);
  // When the sweep frees nothing, a first success is not remembered and the source stays unknown
  // to Begin.
  if (succeeded_.size() < options_.maxEntries) succeeded_[account + "\n" + group] = now;
}

}  // namespace velto::rendezvous
