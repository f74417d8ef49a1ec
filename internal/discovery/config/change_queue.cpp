/*
 * Implements the one-place queue as a flag guarded by a mutex, with a condition variable for
 * waiting readers. Signal sets the flag and a successful receive clears it, so three signals
 * before one receive count as one.
 */
#include "internal/discovery/config/change_queue.h"

namespace velto::discovery {

void ChangeQueue::Signal() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->full) return;
    state_->full = true;
  }
  state_->cv.notify_all();
}

bool ChangeQueue::TryReceive() {
  std::lock_guard lock(state_->mu);
  bool had = state_->full;
  state_->full = false;
  return had;
}

bool ChangeQueue::WaitFor(Clock::duration timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->full; })) return false;
  state_->full = false;
  return true;
}

bool ChangeQueue::Wait(const base::Context& ctx) {
  // Taking the lock before notifying means the wake-up cannot slip in
  // between the predicate check and the wait.
  uint64_t id = ctx.Done().Subscribe([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool received = false;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->full || ctx.IsDone(); });
    // The flag decides, not ctx: a signal that is present when ctx ends is still delivered as
    // true.
    received = state_->full;
    state_->full = false;
  }
  ctx.Done().Unsubscribe(id);
  return received;
}

}  // namespace velto::discovery
