/*
 * Passes questions, notices and work between threads through queues guarded by a mutex. Confirm
 * puts an Event with a ConsentAnswer in the queue and blocks; the thread that takes it with Next
 * offers the answer, which wakes the asker. Waits also end with their context, whose subscription
 * notifies the condition variable. WorkQueue goes the other way about: Enqueue never waits for
 * room, and Drain runs the items later.
 */
#include "internal/winui/launcher_events.h"

namespace velto::winui {

bool ConsentAnswer::Offer(bool accepted) {
  std::lock_guard lock(state_->mu);
  if (state_->answer) return false;
  state_->answer = accepted;
  state_->cv.notify_all();
  return true;
}

std::optional<bool> ConsentAnswer::Wait(const base::Context& ctx) {
  // Taking the lock before notifying means the wake-up cannot slip in
  // between the predicate check and the wait.
  const uint64_t id = ctx.Done().Subscribe([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::optional<bool> answer;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->answer.has_value() || ctx.IsDone(); });
    answer = state_->answer;
  }
  ctx.Done().Unsubscribe(id);
  return answer;
}

bool Events::send(Event e) {
  // Copied because e is moved into the queue before the subscription is removed.
  const base::Context ctx = e.Context;
  const uint64_t id = ctx.Done().Subscribe([mu = mu_, cv = cv_] {
    std::lock_guard lock(*mu);
    cv->notify_all();
  });
  bool sent = false;
  {
    std::unique_lock lock(*mu_);
    cv_->wait(lock, [&] { return queue_.size() < capacity_ || ctx.IsDone(); });
    // Room and the context's end can come together; an ended question is then not queued.
    if (!ctx.IsDone()) {
      queue_.push_back(std::move(e));
      sent = true;
      // Senders and readers wait on the same condition variable, so waking just one could pick the
      // wrong kind.
      cv_->notify_all();
    }
  }
  ctx.Done().Unsubscribe(id);
  return sent;
}

bool Events::Confirm(const base::Context& ctx, const std::string& name,
                     const std::string& deviceID) {
  // One deadline covers both the wait for room and the wait for the answer.
  auto [askCtx, cancel] = base::WithTimeout(ctx, kConsentTimeout);
  auto answer = std::make_shared<ConsentAnswer>();
  bool accepted = false;
  if (send(Event{deviceID, name, true, answer, askCtx})) {
    accepted = answer->Wait(askCtx).value_or(false);
  }
  // Ends the question's context, by which a holder of the event can tell that nobody is asking any
  // more.
  cancel();
  return accepted;
}

void Events::DeviceOnline(const std::string& deviceID, const std::string& name) {
  std::lock_guard lock(*mu_);
  if (queue_.size() >= capacity_) return;
  queue_.push_back(Event{deviceID, name, false, nullptr, base::Context::Background()});
  cv_->notify_all();
}

std::optional<Event> Events::Next(const base::Context& ctx) {
  const uint64_t id = ctx.Done().Subscribe([mu = mu_, cv = cv_] {
    std::lock_guard lock(*mu);
    cv->notify_all();
  });
  std::optional<Event> next;
  {
    std::unique_lock lock(*mu_);
    cv_->wait(lock, [&] { return !queue_.empty() || ctx.IsDone(); });
    // An ended context wins over a waiting event, which stays queued for the next call.
    if (!ctx.IsDone()) {
      next = std::move(queue_.front());
      queue_.pop_front();
      // A sender may be waiting for room.
      cv_->notify_all();
    }
  }
  ctx.Done().Unsubscribe(id);
  return next;
}

bool WorkQueue::Enqueue(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(work));
  }
  // Called without the lock, so a wake that leads straight into Drain cannot deadlock.
  if (wake_) wake_();
  return true;
}

void WorkQueue::Drain() {
  std::vector<std::function<void()>> items;
  {
    std::lock_guard lock(mu_);
    // Takes the whole batch at once; items may therefore enqueue more, which waits for the next
    // Drain.
    items.swap(queue_);
  }
  for (auto& item : items) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    item();
  }
}

void WorkQueue::Stop() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: an item may hold what locks again.
}

bool WorkQueue::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace velto::winui
