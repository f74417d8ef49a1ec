// What keeps the LAN responder cheap to talk to: a budget of replies shared
// by every prober, a smaller share for each source within it, and a log that
// reports dropped probes a few times instead of once per probe. No sockets
// or clocks of their own, so all of it runs on any input and any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velto::discovery {

// At most 100 replies per one-second window. The first window begins at
// construction; a probe arriving a full second or more after the window
// began starts a new one.
class LANRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kRepliesPerWindow = 100;

  explicit LANRateLimiter(Clock::time_point start) : window_start(start) {}
  // True when a probe arriving at now may be answered (and counts it).
  bool Admit(Clock::time_point now);
  Clock::time_point WindowStart() const { return window_start; }

 private:
  Clock::time_point window_start;
  int count_ = 0;
};

// The group a datagram's sender shares its limit with: base::AddressGroup
// of an address; text that is no address is a group of its own.
std::string LANSourceGroup(std::string_view sender);

// Each source group's share of the responder: at most 10 datagrams in a
// one-second window of its own, which begins at its first datagram and
// restarts at the first one a full second or more later. Every datagram
// counts, probe or not, and is counted before it is looked at, so a source
// past its share costs a table look-up and no JSON parse.
//
// At most 256 groups are tracked. A new group first takes the place of
// groups whose window has ended, else of the one whose window began longest
// ago; the evicted group starts over with a fresh share when it returns,
// which the responder's budget still bounds. No group is ever let through
// without an entry of its own.
class LANSourceLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDatagramsPerSource = 10;
  static constexpr size_t kTrackedSources = 256;

  enum class Verdict {
    Admitted,
    // The group's first refusal in its window: worth reporting once.
    RefusedFirst,
    Refused,
  };

  Verdict Admit(std::string_view sender, Clock::time_point now);
  size_t tracked() const { return sources_.size(); }

 private:
  struct Source {
    Clock::time_point window_start;
    int count = 0;
    bool refusal_reported = false;
  };

  void makeRoom(Clock::time_point now);

  // A balanced tree rather than a hash table: senders choose the keys.
  std::map<std::string, Source, std::less<>> sources_;
};

// Writes the first 10 notes it is given, then one line saying that later
// ones go unlogged, then nothing: a flood of datagrams must not become a
// flood of log lines.
class LANDropLog {
 public:
  static constexpr int kLines = 10;

  explicit LANDropLog(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void Note(std::string_view line);

 private:
  std::function<void(std::string_view)> write_;
  int notes_ = 0;
};

}  // namespace velto::discovery
