// A queue of capacity one that tells a subscriber "something changed since
// you last looked". Signals are coalesced: a full queue stays full and the
// sender never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"

namespace velto::discovery {

class ChangeQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Puts a signal in unless one is waiting already. Never blocks on readers.
  void Signal();

  // Takes the waiting signal, if any, without waiting.
  bool TryReceive();

  // Takes a signal, waiting up to timeout for one.
  bool WaitFor(Clock::duration timeout);

  // Takes a signal, waiting until one arrives or ctx is done (then false).
  bool Wait(const base::Context& ctx);

 private:
  // Shared with the wake-up callback of Wait, which the context may still
  // be running after Wait has returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool full = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velto::discovery
