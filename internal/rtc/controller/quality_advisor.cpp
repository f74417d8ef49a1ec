/*
 * Turns a series of link samples into a suggested move to the neighbouring preset. Update discards
 * unusable samples, restarts its two run counters after a pause or a preset change, and counts
 * consecutive poor or fine samples until a run is long enough. The latest suggestion stays in
 * pending, from which Dismiss learns the direction to hold off. Samples must arrive with
 * increasing times.
 */
#include "internal/rtc/controller/quality_advisor.h"

#include <cmath>

#include "internal/protocol/presets.h"

namespace velto::rtc {

namespace {

using namespace std::chrono_literals;

constexpr auto kMaxSampleGap = 2500ms;
constexpr auto kDismissHoldOff = 60s;
constexpr int kPoorSamplesToStepDown = 5;
constexpr int kGoodSamplesToStepUp = 8;

std::string Sentence(const char* pattern, const std::string& label) {
  std::string text = pattern;
  text.replace(text.find("%s"), 2, label);
  return text;
}

}  // namespace

std::optional<QualitySuggestion> QualityAdvisor::Update(const TelemetrySample& s, Time now) {
  const auto& ladder = protocol::Presets();
  int position = -1;
  for (size_t i = 0; i < ladder.size(); ++i) {
    if (ladder[i].Name == s.Preset) position = static_cast<int>(i);
  }
  const bool unusable = position < 0 || now == Time{} || !std::isfinite(s.RTTMs) || s.RTTMs < 0 ||
                        !std::isfinite(s.DroppedRatio) || s.DroppedRatio < 0 || s.DroppedRatio > 1;
  if (unusable) {
    bad = good = 0;
    return std::nullopt;
  }

  const bool hasPrevious = lastSample != Time{};
  // A repeated or older time returns before any state changes, so the current run survives it.
  if (hasPrevious && now <= lastSample) return std::nullopt;
  // With one sample a second, a single lost one (a 2 s gap) is bridged, while a 3 s gap starts
  // over.
  if ((hasPrevious && now - lastSample > kMaxSampleGap) ||
      (!lastPreset.empty() && lastPreset != s.Preset)) {
    bad = good = 0;
    pending.reset();
  }
  lastSample = now;
  lastPreset = s.Preset;

  const bool poor = s.RTTMs > 180 || s.DroppedRatio > 0.25 || s.BufferedBytes > 200000;
  const bool fine = s.RTTMs < 55 && s.DroppedRatio < 0.03 && s.BufferedBytes < 32768;
  std::optional<QualitySuggestion> suggestion;
  if (poor) {
    ++bad;
    good = 0;
    // The run is not cleared by a suggestion, so the sixth poor sample suggests again.
    if (bad >= kPoorSamplesToStepDown && position > 0 && now >= downUntil) {
      const auto& lower = ladder[static_cast<size_t>(position) - 1];
      suggestion = QualitySuggestion{
          lower.Name, "down", Sentence("当前网络较慢，建议切换至%s以保持流畅。", lower.Label)};
    }
  } else if (fine) {
    ++good;
    bad = 0;
    if (good >= kGoodSamplesToStepUp && position + 1 < static_cast<int>(ladder.size()) &&
        now >= upUntil) {
      const auto& higher = ladder[static_cast<size_t>(position) + 1];
      suggestion =
          QualitySuggestion{higher.Name, "up",
                            Sentence("当前网络稳定，建议切换至%s以获得更清晰画面。", higher.Label)};
    }
  } else {
    bad = good = 0;
  }
  if (suggestion) pending = suggestion;
  return suggestion;
}

void QualityAdvisor::Dismiss(Time now) {
  if (pending) {
    (pending->Direction == "down" ? downUntil : upUntil) = now + kDismissHoldOff;
  }
  // Both runs restart, so even the direction that is not held off needs a full new run.
  bad = good = 0;
  pending.reset();
}

void QualityAdvisor::Reset() {
  bad = good = 0;
  pending.reset();
  lastSample = Time{};
  lastPreset.clear();
}

}  // namespace velto::rtc
