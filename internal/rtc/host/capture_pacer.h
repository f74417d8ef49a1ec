// When a video loop that is told about screen changes captures next.
//
// A change, or a demand for a full frame, is captured at once when a frame
// period has passed since the last capture that sent tiles, otherwise at the
// end of that period, so changes within one period make one frame and the
// preset's frame rate is never exceeded. A capture that found nothing to send
// does not hold the next change back a whole period, but the next capture
// comes no sooner than a quarter period after it: a program that redraws the
// same pixels without end cannot make the loop spin. A capture that was
// skipped (a congested link) or failed is tried again a period later. With no
// change reported the screen is still looked at once a second, because
// reports can be missed (some GL clients, a compositor's own drawing).
//
// A reported change is also given a moment to settle: programs draw in
// bursts (erase, then draw; a line of text glyph by glyph), and a capture in
// the middle of one would show half of it and hold the rest back a whole
// period. So a report is captured once no other has come for kSettleQuiet,
// but never later than kSettleLimit after the first.
#pragma once

#include <chrono>
#include <optional>

namespace velto::rtc {

inline constexpr std::chrono::seconds kFullCheckInterval{1};
inline constexpr std::chrono::microseconds kSettleQuiet{1000};
inline constexpr std::chrono::microseconds kSettleLimit{4000};

class CapturePacer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { Sent, NothingSent, Retry };

  // A full frame is due (or something changed that needs no settling):
  // capture when the rate allows.
  void Changed() { pending_ = true; }
  // The screen reported a change at at.
  void Reported(Clock::time_point at);
  bool Pending() const { return pending_; }

  // When the next capture is due at a frame period of period; a time in
  // the past means now.
  Clock::time_point Next(std::chrono::nanoseconds period) const;

  // A capture starts at at; changes reported from here on need another.
  void Started(Clock::time_point at);
  // The capture that started last is over.
  void Finished(Outcome outcome, std::chrono::nanoseconds period);

 private:
  bool pending_ = true;  // the first frame is due at once
  std::optional<Clock::time_point> lastStart_;
  std::optional<Clock::time_point> lastSent_;
  std::optional<Clock::time_point> retryAt_;
  // The reports since the last capture started: the first and the last.
  std::optional<Clock::time_point> firstReport_;
  std::optional<Clock::time_point> lastReport_;
};

}  // namespace velto::rtc
