/*
 * Each type keeps its state behind its own mutex, and DoneSignal and WaitGroup let waiters sleep
 * on a condition variable until that state changes. Callbacks and the CloseOnce operation run with
 * the mutex released, so a slow one does not block callers that only query the state.
 */
#include "internal/base/sync.h"

#include <cassert>
#include <vector>

namespace velto::base {

bool DoneSignal::Close() {
  std::map<uint64_t, std::function<void()>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // A racing Subscribe either got in before this swap and is called below, or finds closed_ set
    // and runs its callback itself, so none is lost or run twice.
    subscribers.swap(subscribers_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : subscribers) fn();
  return true;
}

bool DoneSignal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void DoneSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool DoneSignal::WaitFor(Clock::duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool DoneSignal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

uint64_t DoneSignal::Subscribe(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // Ids start at 1, which leaves 0 to mean that fn has already run.
      uint64_t id = next_id++;
      subscribers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void DoneSignal::Unsubscribe(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(id);
  if (it != subscribers_.end()) {
    dropped = std::move(it->second);
    subscribers_.erase(it);
  }
}

size_t DoneSignal::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

Error CloseOnce::Do(const std::function<Error()>& fn) {
  // When fn throws, call_once leaves the flag unset and the next caller runs its own fn.
  std::call_once(once_, [&] {
    Error err = fn();
    std::lock_guard lock(mu_);
    result_ = err;
    done_ = true;
  });
  std::lock_guard lock(mu_);
  return result_;
}

bool CloseOnce::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  assert(count_ >= 0 && "WaitGroup counter below zero");
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace velto::base
