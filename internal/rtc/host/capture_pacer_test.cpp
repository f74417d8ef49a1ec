/*
 * Drives one pacer through a script of changes, reports, starts and outcomes, and checks the due
 * time after every step. The steps share the pacer, so an expected time depends on the rows before
 * it and their order matters. Times are milliseconds from a fixed origin, so the test neither
 * sleeps nor reads the clock.
 */
#include "internal/rtc/host/capture_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace velto::rtc {
namespace {

using std::chrono::milliseconds;

// One scripted run at a 40 ms frame period: what happens when, and when the
// next capture is due afterwards.
TEST(CapturePacerTest, ScriptedDecisions) {
  enum Step { Change, Report, Start, Sent, Nothing, Retry };
  struct Case {
    const char* what;
    Step step;
    int atMs;  // when the step happens (Report, Start)
    int dueMs;
  };
  const milliseconds period(40);
  // The capture at 300 sends nothing, so the last sent frame is still the one from 40, and only
  // the quarter period counts: 300 + 10 = 310. The retry then holds until 310 + 40 = 350, past the
  // quarter at 320. The final report at 810 would settle at 811, but the frame sent from 804 holds
  // it until 844.
  const Case script[] = {
      {"the first capture starts", Start, 0, 1000},
      {"it sent tiles; nothing pending: the once-a-second look", Sent, 0, 1000},
      {"a change right after a frame waits for the period", Change, 0, 40},
      {"a second change within the period changes nothing", Change, 0, 40},
      {"the capture takes both", Start, 40, 1040},
      {"it sent tiles", Sent, 40, 1040},
      {"a change long after the last frame is due at once", Change, 0, 80},
      {"that capture starts", Start, 300, 1300},
      {"and finds nothing to send", Nothing, 300, 1300},
      {"a change then waits only a quarter period", Change, 0, 310},
      {"captured", Start, 310, 1310},
      {"but the link was congested: tried again a period later", Retry, 310, 350},
      {"a change meanwhile does not bring that forward", Change, 0, 350},
      {"the retry", Start, 350, 1350},
      {"sends", Sent, 350, 1350},
      {"a change now waits for the period after that frame", Change, 0, 390},
      {"captured", Start, 390, 1390},
      {"and sent", Sent, 390, 1390},
      // Reports settle: 1 ms without another, 4 ms after the first at most.
      {"a report long after the last frame", Report, 800, 801},
      {"another within the quiet time moves it on", Report, 801, 802},
      {"and another", Report, 803, 804},
      {"but not beyond 4 ms after the first", Report, 804, 804},
      {"the burst is captured", Start, 804, 1804},
      {"with tiles", Sent, 804, 1804},
      {"a report within the period still waits for the period", Report, 810, 844},
  };
  CapturePacer pacer;
  // Any fixed origin works, since the pacer only compares and adds to the times it is given.
  const auto t0 = CapturePacer::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(pacer.Pending());
  EXPECT_LE(pacer.Next(period), t0) << "a fresh pacer captures at once";
  for (const Case& c : script) {
    SCOPED_TRACE(c.what);
    switch (c.step) {
      case Change:
        pacer.Changed();
        break;
      case Report:
        pacer.Reported(t0 + milliseconds(c.atMs));
        break;
      case Start:
        pacer.Started(t0 + milliseconds(c.atMs));
        EXPECT_FALSE(pacer.Pending());
        break;
      case Sent:
        pacer.Finished(CapturePacer::Outcome::Sent, period);
        break;
      case Nothing:
        pacer.Finished(CapturePacer::Outcome::NothingSent, period);
        break;
      case Retry:
        pacer.Finished(CapturePacer::Outcome::Retry, period);
        // Started has cleared the pending flag, so a retry must set it again or the change would
        // wait for the once-a-second look.
        EXPECT_TRUE(pacer.Pending());
        break;
    }
    EXPECT_EQ(pacer.Next(period), t0 + milliseconds(c.dueMs));
  }
}

}  // namespace
}  // namespace velto::rtc
