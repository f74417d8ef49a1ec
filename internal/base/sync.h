// Small synchronisation primitives: a done signal that closes once, a
// once-only operation that remembers its result, and a wait group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "internal/base/error.h"

namespace velto::base {

// A signal that starts open and closes exactly once; waiters wake when it
// closes. Subscribers get a callback when it closes.
class DoneSignal {
 public:
  using Clock = std::chrono::steady_clock;

  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Closes the signal; true for the call that closed it, false afterwards.
  // Subscribers run on the closing thread, outside the signal's lock.
  bool Close();

  bool IsClosed() const;
  void Wait() const;
  // True when the signal closed before the time ran out.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // Runs fn once when the signal closes: immediately, on this thread, if it
  // is closed already (then 0 is returned). Otherwise returns an id for
  // Unsubscribe. fn must not call Subscribe or Unsubscribe of this signal.
  uint64_t Subscribe(std::function<void()> fn);
  // Drops a callback that has not run yet. Safe with any id.
  void Unsubscribe(uint64_t id);
  // Callbacks still waiting for the close.
  size_t SubscriberCount() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> subscribers_;
};

// Runs an operation once; every later call returns the first call's error.
// Concurrent callers wait until the first call has finished.
class CloseOnce {
 public:
  Error Do(const std::function<Error()>& fn);
  bool Done() const;

 private:
  std::once_flag once_;
  mutable std::mutex mu_;
  bool done_ = false;
  Error result_;
};

// Counts outstanding work; Wait blocks until the count returns to zero.
class WaitGroup {
 public:
  void Add(int delta = 1);
  void Done() { Add(-1); }
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace velto::base
