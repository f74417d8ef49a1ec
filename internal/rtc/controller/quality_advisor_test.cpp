/*
 * Drives the advisor with synthetic samples and a hand-made clock, so no test waits for real time.
 * Feed advances the caller's clock before each sample and turns the results into short strings,
 * which the tables compare entry by entry. The clock variable is shared between successive Feed
 * calls, so a later series continues where the earlier one stopped. The tests cover run lengths,
 * strict thresholds, time gaps and the hold-off after a dismissal.
 */
#include "internal/rtc/controller/quality_advisor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velto::rtc {
namespace {

using namespace std::chrono_literals;
using Time = QualityAdvisor::Time;

// Must differ from Time{}, which the advisor takes as "no time" and rejects.
const Time kStart = Time{} + 1000s;

TelemetrySample Sample(double rtt, double dropped = 0, uint64_t buffered = 0,
                       const char* preset = "hd") {
  TelemetrySample s;
  s.RTTMs = rtt;
  s.DroppedRatio = dropped;
  s.BufferedBytes = buffered;
  s.Preset = preset;
  return s;
}
// 250 ms is above the 180 ms limit, 20 ms below the 55 ms one, and 100 ms lies between them and so
// counts for neither side.
TelemetrySample Poor(const char* preset = "hd") { return Sample(250, 0, 0, preset); }
TelemetrySample Good(const char* preset = "hd") { return Sample(20, 0, 0, preset); }
TelemetrySample Middling(const char* preset = "hd") { return Sample(100, 0, 0, preset); }

// Feeds samples one second apart and returns what each returned ("" for none,
// else "<direction>:<preset>").
std::vector<std::string> Feed(QualityAdvisor& advisor, const std::vector<TelemetrySample>& samples,
                              Time& now, std::chrono::milliseconds step = 1000ms) {
  std::vector<std::string> out;
  for (const auto& s : samples) {
    // The step comes first, so the first sample is taken at now + step and now ends at the time of
    // the last sample.
    now += step;
    auto suggestion = advisor.Update(s, now);
    out.push_back(suggestion ? suggestion->Direction + ":" + suggestion->Preset : "");
  }
  return out;
}

std::vector<TelemetrySample> Repeat(const TelemetrySample& s, int n) {
  return std::vector<TelemetrySample>(static_cast<size_t>(n), s);
}

TEST(QualityAdvisorTest, PersistentEvidenceSuggestsOneStep) {
  struct Case {
    const char* name;
    std::vector<TelemetrySample> samples;
    // One expected entry per sample. In the preset-change case four poor samples at hd count for
    // nothing once sd begins; the fifth at sd, ninth overall, suggests fluent.
    std::vector<std::string> expected;
  } cases[] = {
      {"five poor at hd, then again", Repeat(Poor(), 6), {"", "", "", "", "down:sd", "down:sd"}},
      {"eight good at fluent", Repeat(Good("fluent"), 8), {"", "", "", "", "", "", "", "up:sd"}},
      {"never up from ultra", Repeat(Good("ultra"), 12), std::vector<std::string>(12, "")},
      {"never down from fluent", Repeat(Poor("fluent"), 8), std::vector<std::string>(8, "")},
      {"a middling sample restarts the count",
       {Poor(), Poor(), Poor(), Poor(), Middling(), Poor(), Poor(), Poor(), Poor()},
       std::vector<std::string>(9, "")},
      {"a preset change restarts the count",
       {Poor(), Poor(), Poor(), Poor(), Poor("sd"), Poor("sd"), Poor("sd"), Poor("sd"), Poor("sd")},
       {"", "", "", "", "", "", "", "", "down:fluent"}},
      {"unusable samples clear the count",
       {Poor(), Poor(), Poor(), Poor(), Sample(NAN), Poor(), Poor(), Poor(), Poor()},
       std::vector<std::string>(9, "")},
      {"a dropped ratio above one is unusable",
       {Poor(), Poor(), Poor(), Poor(), Sample(300, 1.5), Poor()},
       std::vector<std::string>(6, "")},
      {"unknown preset", Repeat(Poor("HD"), 6), std::vector<std::string>(6, "")},
  };
  for (const Case& c : cases) {
    // A fresh advisor for every case, since runs and hold-offs would otherwise carry over.
    QualityAdvisor advisor;
    Time now = kStart;
    EXPECT_EQ(Feed(advisor, c.samples, now), c.expected) << c.name;
  }
}

TEST(QualityAdvisorTest, ThresholdsAreStrict) {
  struct Case {
    TelemetrySample sample;
    bool poor;
    bool good;
  } cases[] = {
      {Sample(180, 0, 0), false, false},     {Sample(180.5, 0, 0), true, false},
      {Sample(10, 0.25, 0), false, false},   {Sample(10, 0.26, 0), true, false},
      {Sample(10, 0, 200000), false, false}, {Sample(10, 0, 200001), true, false},
      {Sample(10, 0, 32768), false, false},  {Sample(10, 0, 32767), false, true},
      {Sample(55, 0, 0), false, false},      {Sample(54.9, 0.029, 0), false, true},
  };
  for (const Case& c : cases) {
    QualityAdvisor advisor;
    Time now = kStart;
    auto results = Feed(advisor, Repeat(c.sample, 8), now);
    // Index 4 is the fifth sample, where a poor run first speaks, and index 7 the eighth, where a
    // good run does. A value exactly on a limit must produce neither.
    EXPECT_EQ(results[4] == "down:sd", c.poor) << c.sample.RTTMs << " " << c.sample.BufferedBytes;
    EXPECT_EQ(results[7] == "up:ultra", c.good) << c.sample.RTTMs << " " << c.sample.BufferedBytes;
  }
}

TEST(QualityAdvisorTest, GapsAndRepeatedTimes) {
  QualityAdvisor advisor;
  Time now = kStart;
  // 3000 ms exceeds the 2500 ms gap limit, so every sample after the first clears the run and
  // counts as one again.
  EXPECT_EQ(Feed(advisor, Repeat(Poor(), 8), now, 3000ms), std::vector<std::string>(8, ""))
      << "samples 3 s apart never build evidence";

  QualityAdvisor sameTime;
  now = kStart;
  Feed(sameTime, Repeat(Poor(), 4), now);
  EXPECT_FALSE(sameTime.Update(Poor(), now)) << "same timestamp: ignored";
  EXPECT_FALSE(sameTime.Update(Good(), now)) << "ignored entirely, so the count survives";
  // This is the fifth poor sample that counts: four from Feed, none from the two calls at the
  // repeated time.
  EXPECT_TRUE(sameTime.Update(Poor(), now + 1s));

  QualityAdvisor zeroTime;
  EXPECT_FALSE(zeroTime.Update(Poor(), Time{}));
}

TEST(QualityAdvisorTest, DismissHoldsOffThatDirectionForAMinute) {
  QualityAdvisor advisor;
  Time now = kStart;
  auto first = Feed(advisor, Repeat(Poor(), 5), now);
  ASSERT_EQ(first.back(), "down:sd");
  std::optional<QualitySuggestion> shown = advisor.Update(Poor(), now + 1s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Reason, "当前网络较慢，建议切换至标清以保持流畅。");
  now += 1s;
  const Time dismissedAt = now;
  advisor.Dismiss(dismissedAt);

  // These samples fall 1 to 20 s after the dismissal, well inside the 60 s hold-off, although the
  // run is long enough from the fifth on.
  EXPECT_EQ(Feed(advisor, Repeat(Poor(), 20), now), std::vector<std::string>(20, ""));
  auto up = Feed(advisor, Repeat(Good(), 8), now);
  EXPECT_EQ(up.back(), "up:ultra") << "the other direction is not held off";
  auto goodReason = advisor.Update(Good(), now + 1s);
  ASSERT_TRUE(goodReason);
  EXPECT_EQ(goodReason->Reason, "当前网络稳定，建议切换至原画以获得更清晰画面。");
  now += 1s;

  // Reset keeps the hold-off: a fresh series still says nothing until one
  // minute after the dismissal, and then suggests again.
  advisor.Reset();
  // Feed adds a second before each sample, so the six fall 55 to 60 s after the dismissal. The
  // fifth completes the run but is still held off; the sixth lands exactly on the end, which is no
  // longer held off.
  now = dismissedAt + 54s;
  auto later = Feed(advisor, Repeat(Poor(), 6), now);
  EXPECT_EQ(later[4], "") << "59 s after the dismissal";
  EXPECT_EQ(later[5], "down:sd") << "60 s after the dismissal";
}

}  // namespace
}  // namespace velto::rtc
