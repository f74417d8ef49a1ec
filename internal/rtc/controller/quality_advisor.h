// Suggests one step down the preset ladder when the link stays poor, or one
// step up when it stays good. It never changes the quality itself: the
// remote window shows the suggestion and the user decides.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/rtc/controller/telemetry.h"

namespace velto::rtc {

struct QualitySuggestion {
  std::string Preset;     // name of the suggested preset
  std::string Direction;  // "down" or "up"
  std::string Reason;     // a sentence ready to show
  bool operator==(const QualitySuggestion&) const = default;
};

class QualityAdvisor {
 public:
  using Clock = std::chrono::steady_clock;
  // A default-constructed time point is "no time".
  using Time = Clock::time_point;

  // Feeds one sample taken at now; returns a new suggestion when the
  // evidence is strong enough (again on every further sample while it lasts).
  std::optional<QualitySuggestion> Update(const TelemetrySample& sample, Time now);

  // The user declined the pending suggestion: the same direction is held off
  // for a minute.
  void Dismiss(Time now);

  // Forgets the evidence; the hold-offs stay.
  void Reset();

 private:
  int bad = 0;
  int good = 0;
  Time lastSample{};
  std::string lastPreset;
  Time upUntil{};
  Time downUntil{};
  std::optional<QualitySuggestion> pending;
};

}  // namespace velto::rtc
