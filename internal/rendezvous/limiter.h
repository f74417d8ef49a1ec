// Counts attempts per key (an account, a source address) in fixed windows,
// for the things an outsider could otherwise try without end: password
// guesses, registrations, pairings.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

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

}  // namespace velto::rendezvous
