/*
 * Cancellation spreads down a tree of shared states: cancelling one records its error and closes
 * its done signal, and the callbacks its children subscribed there cancel them with that error. A
 * child owns its parent until it is cancelled, while the parent's callback and the deadline timer
 * hold the child only weakly, so neither keeps an abandoned context alive. The first cause to
 * arrive stays. A state's mutex is taken before the timer's, never the other way round.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velto::base {

namespace detail {

struct ContextState {
  std::mutex mu;
  Error err;
  DoneSignal done;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;
  uint64_t parent_subscription = 0;
  // Zero means no timer is pending, which works because the timer's ids start at 1.
  uint64_t timer_id = 0;

  void Cancel(const Error& cause);
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread fires every deadline, so a deadline costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  uint64_t Add(Context::Clock::time_point at, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = next_id++;
    // The id keeps two contexts with the same deadline apart in the map. The wake-up makes Run
    // look again: if it sleeps until second 10 and this entry is due at second 3, it now waits for
    // 3.
    entries_.emplace(std::make_pair(at, id), std::move(state));
    cv_.notify_all();
    return id;
  }

  void Remove(Context::Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(at, id));
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      std::weak_ptr<ContextState> weak = first->second;
      entries_.erase(first);
      // Cancel takes the state's mutex and then mu_ through Remove, so calling it with mu_ held
      // would deadlock.
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(ContextDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> entries_;
  uint64_t next_id = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void detail::ContextState::Cancel(const Error& cause) {
  std::shared_ptr<ContextState> oldParent;
  uint64_t subscription = 0;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = cause;
    oldParent = std::move(parent);
    subscription = parent_subscription;
    if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
    timer_id = 0;
  }
  // Forget the parent link first so a long-lived parent does not collect
  // callbacks of children that are long gone.
  if (oldParent && subscription != 0) oldParent->done.Unsubscribe(subscription);
  // Closed outside the lock, because a child's callback locks this same mutex to read err, which
  // is set by now.
  done.Close();
}

const Error& ContextCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ContextDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

Context::Context() : state_(std::make_shared<ContextState>()) {}

bool Context::IsDone() const { return state_->done.IsClosed(); }

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

DoneSignal& Context::Done() const { return state_->done; }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->deadline = parent.Deadline();
  state->parent = parent.state_;
  std::weak_ptr<ContextState> weak = state;
  std::weak_ptr<ContextState> weakParent = parent.state_;
  uint64_t id = parent.state_->done.Subscribe([weak, weakParent] {
    auto child = weak.lock();
    if (!child) return;
    Error cause = ContextCanceled();
    if (auto from = weakParent.lock()) {
      std::lock_guard lock(from->mu);
      cause = from->err;
    }
    child->Cancel(cause);
  });
  bool alreadyCancelled = false;
  {
    std::lock_guard lock(state->mu);
    // A missing parent means the callback cancelled the child before the id was stored. Cancel
    // then saw a subscription of 0, so it is dropped below instead.
    if (state->parent) {
      state->parent_subscription = id;
    } else {
      alreadyCancelled = true;
    }
  }
  if (alreadyCancelled && id != 0) parent.state_->done.Unsubscribe(id);
  CancelFunc cancel = [state] { state->Cancel(ContextCanceled()); };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  auto& state = child.state_;
  bool expired = false;
  {
    std::lock_guard lock(state->mu);
    // A deadline can only be brought forward: under a parent due at second 5, asking for 10 keeps
    // 5 and needs no timer, since the parent's expiry reaches the child; asking for 3 adds one.
    if (!state->err && (!state->deadline || deadline < *state->deadline)) {
      state->deadline = deadline;
      if (Context::Clock::now() >= deadline) {
        expired = true;
      } else {
        // The mutex stays held across Add, so a timer that fires at once waits in Cancel until
        // timer_id is stored.
        state->timer_id = DeadlineTimer::Get().Add(deadline, state);
      }
    }
  }
  // Cancel locks the state's mutex itself, so it has to run after the block above.
  if (expired) state->Cancel(ContextDeadlineExceeded());
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace velto::base
