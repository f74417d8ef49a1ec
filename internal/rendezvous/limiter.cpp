#include "internal/rendezvous/limiter.h"

namespace velto::rendezvous {

bool AttemptLimiter::Allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it != windows_.end() && now - it->second.start < limits_.window) {
    if (it->second.attempts >= limits_.attempts) return false;
    ++it->second.attempts;
    return true;
  }
  const bool known = it != windows_.end();
  if (!known && windows_.size() >= limits_.maxKeys && now >= nextSweep_) {
    // At most one sweep a second: a flood of new keys must not turn every
    // attempt into a walk over the whole table.
    nextSweep_ = now + std::chrono::seconds(1);
    std::erase_if(windows_,
                  [&](const auto& entry) { return now - entry.second.start >= limits_.window; });
  }
  if (!known && windows_.size() >= limits_.maxKeys) return false;
  if (limits_.attempts == 0) return false;
  windows_[key] = Window{now, 1};
  return true;
}

void AttemptLimiter::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  windows_.erase(key);
}

}  // namespace velto::rendezvous
