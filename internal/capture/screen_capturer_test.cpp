// The capture worker against a scripted screen.
#include "internal/capture/screen_capturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace velto::capture {
namespace {

using namespace std::chrono_literals;

// What the fake screen shows and how it misbehaves; shared by the test and
// the source the capturer owns.
struct FakeScreen {
  // Guards the plain fields below, which the test thread edits while the capturer's worker reads
  // and counts. The two signals are used without it.
  std::mutex mu;
  std::vector<MonitorInfo> monitors;
  // Looked up with operator[], so a monitor without an entry gets shade 0; two such monitors of
  // one size show identical pictures.
  std::map<std::string, uint8_t> shade;  // each monitor's picture is one colour
  // An empty error means the call succeeds. A set one makes every later call of its kind fail
  // until the test clears it.
  base::Error enumerateErr, prepareErr, grabErr, releaseErr;
  // Calls are counted whether they succeed or fail.
  int enumerates = 0, prepares = 0, grabs = 0, releases = 0;
  std::optional<MonitorInfo> prepared;

  // When set, Grab announces itself and waits until released.
  bool blockGrab = false;
  base::DoneSignal grabEntered, grabRelease;
};

class FakeSource final : public ScreenSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeScreen> screen) : screen_(std::move(screen)) {}

  base::Result<std::vector<MonitorInfo>> EnumerateMonitors() override {
    std::lock_guard lock(screen_->mu);
    ++screen_->enumerates;
    if (screen_->enumerateErr) return screen_->enumerateErr;
    return screen_->monitors;
  }
  // The monitor is recorded even when prepareErr is returned, as if part of the resources had been
  // made. The capturer must therefore call Release after a failed Prepare too, or the next Prepare
  // trips the check.
  base::Error Prepare(const MonitorInfo& monitor) override {
    std::lock_guard lock(screen_->mu);
    ++screen_->prepares;
    EXPECT_FALSE(screen_->prepared) << "prepared twice without a release";
    screen_->prepared = monitor;
    return screen_->prepareErr;
  }
  base::Result<const uint8_t*> Grab() override {
    // The flag is copied under the lock but the wait happens outside it; otherwise Count and Edit
    // would hang for as long as the grab is held.
    bool block;
    {
      std::lock_guard lock(screen_->mu);
      block = screen_->blockGrab;
    }
    if (block) {
      screen_->grabEntered.Close();
      screen_->grabRelease.Wait();
    }
    std::lock_guard lock(screen_->mu);
    ++screen_->grabs;
    if (screen_->grabErr) return screen_->grabErr;
    const MonitorInfo& m = *screen_->prepared;
    // One shade fills all four bytes of each pixel. The buffer belongs to the source, so the
    // returned pointer holds until the next Grab or the end of the source.
    pixels_.assign(static_cast<size_t>(m.Width) * static_cast<size_t>(m.Height) * 4,
                   screen_->shade[m.Name]);
    return pixels_.data();
  }
  base::Error Release() override {
    std::lock_guard lock(screen_->mu);
    ++screen_->releases;
    // Forgotten even when an error is returned, which matches the capturer: after a failed release
    // it no longer counts the source as prepared.
    screen_->prepared.reset();
    return screen_->releaseErr;
  }

 private:
  std::shared_ptr<FakeScreen> screen_;
  std::vector<uint8_t> pixels_;
};

const protocol::Preset kHD{"hd", 1.0, 84, 30, "高清"};
const protocol::Preset kUltra{"ultra", 1.0, 92, 30, "原画"};

class ScreenCapturerTest : public ::testing::Test {
 protected:
  // The primary monitor is listed second and both carry index 0, so the order and numbering that
  // the tests see must come from the capturer's sorting.
  ScreenCapturerTest() {
    screen_->monitors = {{0, "left", -64, 0, 64, 48, false}, {0, "main", 0, 0, 64, 48, true}};
  }

  base::Result<std::unique_ptr<ScreenCapturer>> StartCapturer() {
    // The clock callback runs on the worker and reads nanos_ through this, so nanos_ is atomic and
    // the capturer must be gone before the fixture is. The tests keep it in a local variable,
    // which ends first.
    return ScreenCapturer::Start(std::make_unique<FakeSource>(screen_), [this] {
      return ScreenCapturer::Clock::time_point(std::chrono::nanoseconds(nanos_.load()));
    });
  }
  std::unique_ptr<ScreenCapturer> MustStart() {
    auto c = StartCapturer();
    // EXPECT rather than ASSERT, which works only in functions returning void; a failed start is
    // recorded and gives null.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(c).value() : nullptr;
  }
  int Count(int FakeScreen::*field) {
    std::lock_guard lock(screen_->mu);
    return (*screen_).*field;
  }
  // Runs f with the screen's mutex held, so f must not call Count or Edit: the mutex is not
  // recursive.
  template <class F>
  void Edit(F f) {
    std::lock_guard lock(screen_->mu);
    f(*screen_);
  }

  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  // Time stands still unless a test moves it, so the monitor cache ages by exact nanoseconds.
  std::atomic<int64_t> nanos_{1'000'000'000'000};
};

TEST_F(ScreenCapturerTest, StartFailsWhenTheFirstEnumerationFails) {
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    base::Error enumerateErr;
    std::string want;
  };
  // In the second case the enumeration itself succeeds. The refusal comes from sorting the list,
  // which fails when its one monitor is 0x0, and Start must pass that error on in the same way.
  const Case cases[] = {
      {"enumeration error", {}, base::MakeError("XRRGetMonitors failed"), "XRRGetMonitors failed"},
      {"only empty monitors", {{0, "off", 0, 0, 0, 0, true}}, {}, "no desktop monitors available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_ = std::make_shared<FakeScreen>();
    screen_->monitors = c.monitors;
    screen_->enumerateErr = c.enumerateErr;
    auto started = StartCapturer();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Message(), c.want);
  }
}

TEST_F(ScreenCapturerTest, MonitorsAreSortedAndGoneAfterClose) {
  auto capturer = MustStart();
  auto monitors = capturer->Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].Name, "main");
  EXPECT_EQ(monitors[0].Index, 0);
  EXPECT_EQ(monitors[1].Name, "left");
  EXPECT_EQ(monitors[1].Index, 1);

  ASSERT_TRUE(capturer->CaptureAndDiff(0, kHD, false).ok());  // holds resources now
  // Closing calls the source's Release only while resources are held, so without the capture above
  // this error would never surface.
  Edit([](FakeScreen& s) { s.releaseErr = base::MakeError("XShmDetach failed"); });
  base::Error first = capturer->Close();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Message(), "XShmDetach failed");
  // The cached list still exists, but Monitors checks the closed flag before it looks there.
  EXPECT_TRUE(capturer->Monitors().empty());
  EXPECT_EQ(capturer->Close(), first);  // the same error, not a new release

  auto after = capturer->CaptureAndDiff(0, kHD, false);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrCapturerClosed()));
  EXPECT_EQ(after.error().Message(), "capturer closed");
}

TEST_F(ScreenCapturerTest, MonitorCacheLivesJustUnderTwoSeconds) {
  auto capturer = MustStart();
  ASSERT_EQ(Count(&FakeScreen::enumerates), 1);
  ASSERT_TRUE(capturer->CaptureAndDiff(0, kHD, false).ok());
  nanos_ += 1'999'999'999;  // exactly at the limit: still fresh
  ASSERT_TRUE(capturer->CaptureAndDiff(0, kHD, false).ok());
  EXPECT_EQ(Count(&FakeScreen::enumerates), 1);

  // The layout changes; the cache only learns it when it has aged.
  Edit([](FakeScreen& s) { s.monitors.push_back({0, "right", 64, 0, 64, 48, false}); });
  EXPECT_EQ(capturer->Monitors().size(), 2u);
  // The age is now 2'000'000'000 ns, one more than the lifetime. The refresh comes before the
  // monitor is chosen, so this very capture already updates the list.
  nanos_ += 1;
  ASSERT_TRUE(capturer->CaptureAndDiff(0, kHD, false).ok());
  EXPECT_EQ(Count(&FakeScreen::enumerates), 2);
  EXPECT_EQ(capturer->Monitors().size(), 3u);

  // A failed refresh keeps the previous list, and the age counts from the
  // attempt.
  Edit([](FakeScreen& s) { s.enumerateErr = base::MakeError("XRRGetMonitors failed"); });
  nanos_ += 2'000'000'000;
  ASSERT_TRUE(capturer->CaptureAndDiff(2, kHD, false).ok());
  EXPECT_EQ(Count(&FakeScreen::enumerates), 3);
  EXPECT_EQ(capturer->Monitors().size(), 3u);
  // No time has passed since the failed attempt. The refresh time is stamped before enumerating,
  // so the age is 0 and a failing screen is not asked again on each frame.
  ASSERT_TRUE(capturer->CaptureAndDiff(2, kHD, false).ok());
  EXPECT_EQ(Count(&FakeScreen::enumerates), 3);
}

TEST_F(ScreenCapturerTest, UnknownIndexRefreshesFirst) {
  auto capturer = MustStart();
  // Both lie just outside the two-monitor list, one on each side. The clock has not moved, so the
  // extra enumeration is due to the index alone, not to an aged cache.
  for (int index : {-1, 2}) {
    int before = Count(&FakeScreen::enumerates);
    auto r = capturer->CaptureAndDiff(index, kHD, false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrUnknownMonitor()));
    EXPECT_EQ(r.error().Message(), "unknown monitor");
    EXPECT_EQ(Count(&FakeScreen::enumerates), before + 1) << "index " << index;
  }
  // An index that a new monitor makes valid is served at once.
  Edit([](FakeScreen& s) { s.monitors.push_back({0, "right", 64, 0, 64, 48, false}); });
  auto r = capturer->CaptureAndDiff(2, kHD, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The refused requests ended before any resources were made; only the valid one got as far as
  // Prepare.
  EXPECT_EQ(Count(&FakeScreen::prepares), 1);
}

TEST_F(ScreenCapturerTest, SwitchingMonitorOrPresetGivesFullFrames) {
  auto capturer = MustStart();
  // An ASSERT in a lambda leaves only the lambda, so the remaining steps still run after a
  // failure; the step text tells which one it was.
  auto expectFull = [&](int index, const protocol::Preset& preset, const char* step) {
    auto r = capturer->CaptureAndDiff(index, preset, false);
    ASSERT_TRUE(r.ok()) << step << ": " << r.error().Message();
    ASSERT_EQ(r->Tiles.size(), 1u) << step;
    EXPECT_TRUE(r->Tiles[0].FullFrame) << step;
    EXPECT_EQ(r->Width, 64);
    EXPECT_EQ(r->Height, 48);
  };
  auto expectNothing = [&](int index, const protocol::Preset& preset, const char* step) {
    auto r = capturer->CaptureAndDiff(index, preset, false);
    ASSERT_TRUE(r.ok()) << step;
    EXPECT_TRUE(r->Tiles.empty()) << step;
  };
  // Both monitors show the same picture, so only the switch can explain a
  // full frame.
  expectFull(0, kHD, "first capture");
  expectNothing(0, kHD, "same monitor again");
  // A different monitor makes the capturer release the old resources, which also resets the diff
  // encoder, so the next pass has nothing to compare with.
  expectFull(1, kHD, "switch to monitor 1");
  expectFull(0, kHD, "back to monitor 0");
  protocol::Preset quality = kHD;
  // 84 becomes 85 while the name stays "hd": presets are compared field by field, so a changed
  // setting under the same name must also force a full frame.
  quality.JPEGQuality = 85;
  expectFull(0, quality, "only the JPEG quality changed");
  expectNothing(0, quality, "same preset again");
  expectFull(0, kUltra, "another preset");

  auto forced = capturer->CaptureAndDiff(0, kUltra, true);
  ASSERT_TRUE(forced.ok());
  ASSERT_EQ(forced->Tiles.size(), 1u);
  EXPECT_TRUE(forced->Tiles[0].FullFrame);
  // Resources were made once per monitor switch and kept in between.
  EXPECT_EQ(Count(&FakeScreen::prepares), 3);
}

TEST_F(ScreenCapturerTest, GrabFailureJoinsErrorsAndStartsAfresh) {
  auto capturer = MustStart();
  ASSERT_TRUE(capturer->CaptureAndDiff(0, kHD, false).ok());

  struct Case {
    const char* name;
    base::Error enumerateErr, releaseErr;
    std::string want;
  };
  // The messages are joined with newlines in the order grab, refresh, release, and steps that
  // succeeded leave no empty line.
  const Case cases[] = {
      {"grab only", {}, {}, "XShmGetImage failed"},
      {"grab, refresh and release", base::MakeError("XRRGetMonitors failed"),
       base::MakeError("XShmDetach failed"),
       "XShmGetImage failed\nXRRGetMonitors failed\nXShmDetach failed"},
      {"grab and release",
       {},
       base::MakeError("shmdt: Invalid argument"),
       "XShmGetImage failed\nshmdt: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edit([&](FakeScreen& s) {
      s.grabErr = base::MakeError("XShmGetImage failed");
      s.enumerateErr = c.enumerateErr;
      s.releaseErr = c.releaseErr;
    });
    int enumerates = Count(&FakeScreen::enumerates);
    auto r = capturer->CaptureAndDiff(0, kHD, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    // The cache is still fresh here, so the added enumeration comes from the failed grab, which
    // makes the capturer learn the layout again.
    EXPECT_EQ(Count(&FakeScreen::enumerates), enumerates + 1);
    Edit([](FakeScreen& s) { s.grabErr = s.enumerateErr = s.releaseErr = base::Error(); });

    // The next request prepares new resources and sends a full frame.
    int prepares = Count(&FakeScreen::prepares);
    auto next = capturer->CaptureAndDiff(0, kHD, false);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    // The failed grab dropped the resources, and even a failed release counts as dropped. The
    // failed refresh kept the old monitor list, so index 0 is still found.
    EXPECT_EQ(Count(&FakeScreen::prepares), prepares + 1);
    ASSERT_EQ(next->Tiles.size(), 1u);
    EXPECT_TRUE(next->Tiles[0].FullFrame);
  }
}

TEST_F(ScreenCapturerTest, PrepareFailures) {
  // Each side is below the limit of 65535, but 20000 * 20000 = 400000000 pixels exceeds the cap of
  // 268435456.
  Edit([](FakeScreen& s) { s.monitors.push_back({0, "huge", 0, 48, 20000, 20000, false}); });
  auto capturer = MustStart();

  auto huge = capturer->CaptureAndDiff(2, kHD, false);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "unsupported monitor dimensions");
  // The size is checked before Prepare is called, so an oversized monitor costs no resources.
  EXPECT_EQ(Count(&FakeScreen::prepares), 0);

  Edit([](FakeScreen& s) {
    s.prepareErr = base::MakeError("XShmCreateImage failed");
    s.releaseErr = base::MakeError("XShmDetach failed");
  });
  // Nothing is prepared yet, so the release that precedes Prepare does not reach the source. The
  // release error in the message comes from cleaning up after the failed Prepare.
  auto failed = capturer->CaptureAndDiff(0, kHD, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "XShmCreateImage failed\nXShmDetach failed");

  // Failed preparation released what it made: the next request starts over.
  Edit([](FakeScreen& s) { s.prepareErr = s.releaseErr = base::Error(); });
  ASSERT_TRUE(capturer->CaptureAndDiff(0, kHD, false).ok());
  // The failed attempt and the one that followed.
  EXPECT_EQ(Count(&FakeScreen::prepares), 2);

  // Switching monitors releases first; a failed release is reported alone
  // and the switch is retried afresh on the next request.
  Edit([](FakeScreen& s) { s.releaseErr = base::MakeError("XShmDetach failed"); });
  auto blocked = capturer->CaptureAndDiff(1, kHD, false);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), "XShmDetach failed");
  EXPECT_EQ(Count(&FakeScreen::prepares), 2);
  Edit([](FakeScreen& s) { s.releaseErr = base::Error(); });
  // The old resources already count as gone, so this request goes straight to Prepare without a
  // second release.
  auto switched = capturer->CaptureAndDiff(1, kHD, false);
  ASSERT_TRUE(switched.ok()) << switched.error().Message();
  ASSERT_EQ(switched->Tiles.size(), 1u);
  EXPECT_TRUE(switched->Tiles[0].FullFrame);
}

TEST_F(ScreenCapturerTest, CloseDuringARequest) {
  auto capturer = MustStart();
  // Set after the start, before any request, so that the first grab is the one that blocks.
  Edit([](FakeScreen& s) { s.blockGrab = true; });

  // The first request is taken and held inside the grab.
  base::Result<EncodedFrame> first = base::MakeError("not run");
  std::thread firstCaller([&] { first = capturer->CaptureAndDiff(0, kHD, false); });
  // Once the grab is entered, the request has been taken and the hand-over slot is free for the
  // second caller.
  ASSERT_TRUE(screen_->grabEntered.WaitFor(60s));

  // Meanwhile a second caller waits for the hand-over and Close begins.
  base::Result<EncodedFrame> second = base::MakeError("not run");
  // Whether this caller parks its request before the stop or arrives after it, it is refused: the
  // worker is busy in the grab until the stop is set, and it checks the stop before it takes a
  // request.
  std::thread secondCaller([&] { second = capturer->CaptureAndDiff(1, kHD, false); });
  base::Error closeErr = base::MakeError("not run");
  std::thread closer([&] { closeErr = capturer->Close(); });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Close itself blocks until the worker ends, so its start is watched from outside: Monitors
  // turns empty when the closed flag is set, which happens after the stop flag. Letting the grab
  // go earlier could allow the second request to be served.
  while (!capturer->Monitors().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(capturer->Monitors().empty()) << "Close did not start";

  screen_->grabRelease.Close();
  // The results are written by these threads, so they may be read only after the joins.
  firstCaller.join();
  secondCaller.join();
  closer.join();
  // A request the worker took is finished; one it did not take is refused.
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Tiles.size(), 1u);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "capturer closed");
  EXPECT_FALSE(closeErr);
  EXPECT_EQ(Count(&FakeScreen::grabs), 1);
  // The worker's final release on its way out; the finished request left its resources in place.
  EXPECT_EQ(Count(&FakeScreen::releases), 1);
}

TEST_F(ScreenCapturerTest, ConcurrentCallersAreServedInTurn) {
  auto capturer = MustStart();
  Edit([](FakeScreen& s) { s.shade["main"] = 10; });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        if (capturer->CaptureAndDiff(0, kHD, false).ok()) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  // 4 callers with 25 requests each. An equal number of grabs shows that no request was lost and
  // none was answered with another's picture.
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(Count(&FakeScreen::grabs), 100);
  EXPECT_FALSE(capturer->Close());
}

}  // namespace
}  // namespace velto::capture
