/*
 * Works out the next capture time from recorded events: reports and demands set the pending flag,
 * a start clears it along with the settle window, and the outcome decides which start limits the
 * rate.
 */
#include "internal/rtc/host/capture_pacer.h"

#include <algorithm>

namespace velto::rtc {

CapturePacer::Clock::time_point CapturePacer::Next(std::chrono::nanoseconds period) const {
  if (!lastStart_) return Clock::time_point::min();
  if (!pending_) return *lastStart_ + kFullCheckInterval;
  Clock::time_point due = *lastStart_ + period / 4;
  // Each further limit can only move the time later: at a 40 ms period, a frame sent from a start
  // at 350 holds a change until 390, although the quarter period ends at 360.
  if (lastSent_) due = std::max(due, *lastSent_ + period);
  if (retryAt_) due = std::max(due, *retryAt_);
  if (firstReport_) {
    due = std::max(due, std::min(*lastReport_ + kSettleQuiet, *firstReport_ + kSettleLimit));
  }
  return due;
}

void CapturePacer::Reported(Clock::time_point at) {
  pending_ = true;
  if (!firstReport_) firstReport_ = at;
  lastReport_ = at;
}

void CapturePacer::Started(Clock::time_point at) {
  pending_ = false;
  firstReport_.reset();
  lastReport_.reset();
  lastStart_ = at;
}

void CapturePacer::Finished(Outcome outcome, std::chrono::nanoseconds period) {
  retryAt_.reset();
  switch (outcome) {
    case Outcome::Sent:
      lastSent_ = lastStart_;
      break;
    case Outcome::NothingSent:
      break;
    case Outcome::Retry:
      pending_ = true;
      if (lastStart_) retryAt_ = *lastStart_ + period;
      break;
  }
}

}  // namespace velto::rtc
