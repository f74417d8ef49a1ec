// Counts attempts per key (an account, a source address) in fixed windows,
// for the things an outsider could otherwise try without end: password
// guesses, registrations, pairings; and what one source holds at once.
//
// A source is an address group (base::AddressGroup): an IPv4 address or an
// IPv6 /64. One subscriber gets a /56 or a /48 and with it 256 or 65,536
// /64s, so what IPv6 sources take is also counted for their /56 and /48.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::rendezvous {

class AttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t attempts = 10;  // per key and window
    Clock::duration window = std::chrono::minutes(1);
    size_t maxKeys = 100000;  // keys tracked at once
  };

  explicit AttemptLimiter(Limits limits) : limits_(limits) {}

  // Counts one attempt of key at now: true when it is within the key's
  // allowance. Refused attempts do not count. When maxKeys keys have windows
  // still running, a new key is refused: forgetting a running window to make
  // room would hand its attempts back to whoever fills the table.
  bool Allow(const std::string& key, Clock::time_point now);

  // Whether Allow would allow an attempt of key at now, without counting it.
  bool Available(const std::string& key, Clock::time_point now);

  // Drops the key's window (a successful login clears its failures).
  void Forget(const std::string& key);

 private:
  struct Window {
    Clock::time_point start;
    size_t attempts = 0;
  };

  Limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  Clock::time_point nextSweep_{};
};

// The keys an address group counts under, narrowest first: the group
// itself, then for an IPv6 /64 its /56 and /48 ("2001:db8:1:200::/56",
// "2001:db8:1::/48"). Empty for an empty group.
std::vector<std::string> SourceKeys(std::string_view group);

// Limits for one source and its wider networks.
struct SourceLimits {
  size_t perGroup = 0;  // an IPv4 address or an IPv6 /64
  size_t per56 = 0;     // IPv6 only
  size_t per48 = 0;     // IPv6 only

  // The limit of SourceKeys' key at index.
  size_t At(size_t index) const { return index == 0 ? perGroup : index == 1 ? per56 : per48; }
};

// What sources hold at once (connections, pending logins), each counted
// for the source and its wider networks.
class SourceCounter {
 public:
  explicit SourceCounter(SourceLimits limits) : limits_(limits) {}

  // Takes one place for group: false, and nothing taken, when the group or
  // one of its networks is at its limit.
  bool Acquire(const std::string& group);
  // Gives a place of group back.
  void Release(const std::string& group);
  // What group holds now (for tests and logs).
  size_t Held(const std::string& group);

 private:
  SourceLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> held_;
};

// Attempts per source in fixed windows, counted for the source and its
// wider networks at once: an attempt is allowed only when every one of them
// has room, and then counts for all.
class SourceRation {
 public:
  using Clock = AttemptLimiter::Clock;

  SourceRation(SourceLimits limits, Clock::duration window, size_t maxKeys = 100000);

  bool Allow(const std::string& group, Clock::time_point now);

 private:
  SourceLimits limits_;
  Clock::duration window_;
  size_t maxKeys_;
  std::mutex mu_;
  struct Window {
    Clock::time_point start;
    size_t attempts = 0;
  };
  std::unordered_map<std::string, Window> windows_;
  Clock::time_point nextSweep_{};
};

// Password failures per account and source, with a back-off: a source
// that keeps failing at an account waits longer and longer before its next
// attempt there, while the same account from any other source is not held
// up. A guess that a source spreads over the /64s of its /56 or /48 counts
// there as well; a source that has logged in to the account before is held
// up by its own failures only.
struct LoginGuardOptions {
  using Clock = std::chrono::steady_clock;
  // Failures without delay: per source, its /56 and its /48.
  SourceLimits freeFailures{5, 10, 20};
  // While the account fails this often from all sources in a window, a
  // source that has not logged in to it before has one failure free.
  size_t attackFailures = 50;
  Clock::duration attackWindow = std::chrono::hours(1);
  // The first wait after the free failures, doubled at each further one.
  Clock::duration firstBackoff = std::chrono::minutes(1);
  Clock::duration maxBackoff = std::chrono::hours(1);
  // Failures are forgotten this long after the last one, successes after
  // this long.
  Clock::duration forgetFailures = std::chrono::hours(24);
  Clock::duration rememberSuccess = std::chrono::hours(24 * 30);
  // Entries kept at once; when failures fill the table, new sources are
  // refused rather than forget failures still counting.
  size_t maxEntries = 200000;
};

class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginGuard(LoginGuardOptions options) : options_(options) {}

  // Takes an attempt of account from group: false while the source (or one
  // of its networks) is waiting out a back-off. An allowed attempt counts
  // as a failure at once, so that attempts running together cannot slip
  // under the limit; Succeeded takes it back.
  bool Begin(const std::string& account, const std::string& group, Clock::time_point now);
  // The attempt from Begin had the right password.
  void Succeeded(const std::string& account, const std::string& group, Clock::time_point now);

 private:
  struct Failures {
    size_t count = 0;
    Clock::time_point last{};
    Clock::time_point waitUntil{};
  };
  struct Window {
    Clock::time_point start{};
    size_t count = 0;
  };

  bool knownLocked(const std::string& key, Clock::time_point now);
  void sweepLocked(Clock::time_point now);

  LoginGuardOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Failures> failures_;  // account "\n" source key
  std::unordered_map<std::string, Clock::time_point> succeeded_;
  std::unordered_map<std::string, Window> accountFailures_;
  Clock::time_point nextSweep_{};
};

}  // namespace velto::rendezvous
