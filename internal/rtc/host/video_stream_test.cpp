/*
 * Checks the pacing arithmetic, single ticks, the statistics window and both streaming loops,
 * using a scripted capturer and a channel that keeps what it is given. Tests that call tick
 * directly stay on one thread, some with a clock moved by hand, so their counts are exact. The
 * loop tests run real threads on the real clock; they mostly assert lower bounds on time and wait
 * with generous limits, which leaves room for a slow machine. Whether the fake capturer has change
 * reports enabled decides which of the two loops videoLoop runs.
 */
#include "internal/rtc/host/video_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <tuple>

#include "internal/protocol/video.h"
#include "internal/rtc/testing/fake_capturer.h"

namespace velto::rtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeCapturer;

// A video channel that is always open; its backlog is whatever the test
// says, and every send is kept (or refused with the test's error).
class FakeChannel final : public DataChannel {
 public:
  std::string Label() const override { return "video"; }
  bool Ordered() const override { return true; }
  std::optional<int> MaxRetransmits() const override { return {}; }
  std::optional<int> MaxPacketLifeTimeMs() const override { return {}; }
  DataChannelState ReadyState() const override { return DataChannelState::Open; }
  uint64_t BufferedAmount() const override { return buffered; }
  base::Error SendText(std::string_view) override { return {}; }
  base::Error SendBinary(std::span<const uint8_t> data) override {
    // The loop tests send from the stream's thread while the test thread reads, hence the lock.
    std::lock_guard lock(mu);
    // A refused message is not stored, so SentBytes counts accepted messages only and can be
    // compared with the stream's own byte counter.
    if (sendErr) return sendErr;
    sent.emplace_back(data.begin(), data.end());
    return {};
  }
  void Close() override {}
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnError(std::function<void(const base::Error&)>) override {}
  void OnMessage(std::function<void(const DataChannelMessage&)>) override {}

  // Returns a copy, so the caller can walk the messages while a loop goes on sending.
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  uint64_t SentBytes() {
    uint64_t n = 0;
    // Sent takes the lock itself. Holding mu here as well would deadlock, since std::mutex is not
    // recursive.
    for (const auto& m : Sent()) n += m.size();
    return n;
  }

  // Atomic because a test changes the backlog while the loop is reading it, without taking mu.
  std::atomic<uint64_t> buffered{0};
  std::mutex mu;
  base::Error sendErr;
  std::vector<std::vector<uint8_t>> sent;
};

// Time moves only when the test says so.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  VideoStream::NowFunc func() {
    // Captures the clock by pointer, so later changes of now are seen by the stream. The clock
    // must therefore outlive the stream, and the tests declare it first.
    return [this] { return now; };
  }
};

protocol::Preset preset(std::string_view name) { return protocol::FindPreset(name).value(); }

// The tiles carried by the given messages, joined.
std::vector<protocol::CompleteTile> reassemble(const std::vector<std::vector<uint8_t>>& messages) {
  // One joiner serves all messages, because a tile may be spread over several of them.
  protocol::TileReassembler joiner;
  std::vector<protocol::CompleteTile> tiles;
  for (const auto& m : messages) {
    auto pushed = joiner.Push(m);
    EXPECT_TRUE(pushed.ok()) << pushed.error().Message();
    // A push can succeed without yielding a tile, when more chunks are still to come; only
    // completed tiles are collected.
    if (pushed.ok() && *pushed) tiles.push_back(std::move(**pushed));
  }
  return tiles;
}

TEST(VideoPacingTest, FramePeriodAndNextTick) {
  // Each period is 1,000,000,000 ns divided by the rate and cut to a whole number: 20 FPS gives
  // 50,000,000, and 30 FPS, shared by "hd" and "ultra", gives 33,333,333.
  struct {
    const char* preset;
    nanoseconds period;
  } periods[] = {
      {"fluent", nanoseconds(83'333'333)},
      {"sd", nanoseconds(50'000'000)},
      {"hd", nanoseconds(33'333'333)},
      {"ultra", nanoseconds(33'333'333)},
  };
  for (const auto& c : periods) {
    EXPECT_EQ(framePeriod(preset(c.preset)), c.period) << c.preset;
  }

  // All rows use a 50 ms period. An elapsed time of exactly 50 ms leaves zero, which must come
  // back as the 1 ms minimum.
  struct {
    milliseconds elapsed;
    nanoseconds want;
  } delays[] = {
      {milliseconds(0), nanoseconds(50'000'000)},
      {milliseconds(20), nanoseconds(30'000'000)},
      {milliseconds(50), milliseconds(1)},   // took the whole period
      {milliseconds(400), milliseconds(1)},  // took longer: next tick almost at once
  };
  for (const auto& c : delays) {
    EXPECT_EQ(nextTickDelay(nanoseconds(50'000'000), c.elapsed), c.want) << c.elapsed.count();
  }
}

// One tick under each of the rules of the loop.
TEST(VideoStreamTest, TickRules) {
  auto failing = [](base::Error err) {
    // The error is copied into the returned function, which outlives the helper's parameter.
    return [err](int, const protocol::Preset&, bool) -> base::Result<capture::EncodedFrame> {
      return err;
    };
  };
  auto oversized = [](int, const protocol::Preset&, bool) -> base::Result<capture::EncodedFrame> {
    capture::EncodedFrame frame{64, 48, {}};
    capture::EncodedTile tile{0, 0, 0, 64, 48, true, true, {}};
    // One byte over the limit makes ChunkTile return no messages, which sendFrame turns into an
    // error before anything is sent.
    tile.JPEG.assign(protocol::kMaxTileBytes + 1, 0xAB);
    frame.Tiles.push_back(std::move(tile));
    return frame;
  };
  struct Case {
    const char* name;
    uint64_t buffered;
    // Null keeps the fake's own picture, whose first capture is a full frame.
    FakeCapturer::CaptureFunc capture;
    base::Error sendErr;
    // Expected calls to the capturer. Only the backlog row has zero, as that test comes before the
    // capture.
    size_t captures;
    uint64_t dropped;
    uint64_t frames;
    // Whether a full frame is still owed after the tick. It is in every row with a drop: the
    // backlog row never reaches the place that clears the flag, and after an error runTick sets
    // it.
    bool forceAfter;
    std::string status;
  };
  Case cases[] = {
      {"full first frame", 0, nullptr, {}, 1, 0, 1, false, ""},
      {"backlog exactly at the limit still sends",
       kMaxVideoQueuedBytes,
       nullptr,
       {},
       1,
       0,
       1,
       false,
       ""},
      {"backlog above the limit captures nothing",
       kMaxVideoQueuedBytes + 1,
       nullptr,
       {},
       0,
       1,
       0,
       true,
       ""},
      {"capture error",
       0,
       failing(base::MakeError("grab failed")),
       {},
       1,
       1,
       0,
       true,
       "capture failed: grab failed"},
      {"tile too large to frame",
       0,
       oversized,
       {},
       1,
       1,
       0,
       true,
       "encoded tile exceeds protocol chunk limit"},
      {"send error", 0, nullptr, ErrDataChannelQueueFull(), 1, 1, 0, true,
       "video send failed: data channel send queue is full"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapturer capturer;
    capturer.SetCaptureFunc(c.capture);
    VideoStream stream(capturer, preset("hd"), 0);
    FakeChannel video;
    video.buffered = c.buffered;
    video.sendErr = c.sendErr;
    std::vector<std::string> statuses;
    nanoseconds delay =
        stream.tick(base::Context(), video, [&](const std::string& m) { statuses.push_back(m); });
    // The tick runs on the real clock, so only the range is known: the period minus the time used,
    // never below the minimum.
    EXPECT_GE(delay, kMinTickDelay);
    EXPECT_LE(delay, framePeriod(preset("hd")));

    EXPECT_EQ(capturer.Calls().size(), c.captures);
    auto counters = stream.counters();
    EXPECT_EQ(counters.attempts, 1u);
    EXPECT_EQ(counters.dropped, c.dropped);
    EXPECT_EQ(counters.frames, c.frames);
    EXPECT_EQ(counters.forceFull, c.forceAfter);
    // Holds for failed rows too: a refused or unchunkable frame leaves zero on both sides.
    EXPECT_EQ(counters.bytes, video.SentBytes());
    if (c.status.empty()) {
      EXPECT_TRUE(statuses.empty());
    } else {
      EXPECT_EQ(statuses, std::vector<std::string>{c.status});
    }
    if (c.frames == 1) {
      // The session's first frame: one full-frame tile numbered 1.
      EXPECT_TRUE(capturer.Calls()[0].force);
      auto tiles = reassemble(video.Sent());
      ASSERT_EQ(tiles.size(), 1u);
      const protocol::Header& h = tiles[0].TileHeader;
      EXPECT_EQ(h.FrameID, 1u);
      EXPECT_EQ(h.Flags, protocol::kFlagFullFrame | protocol::kFlagLastTile);
      EXPECT_EQ(h.CanvasW, 64);
      EXPECT_EQ(h.CanvasH, 48);
      EXPECT_FALSE(tiles[0].Payload.empty());
    }
  }
}

TEST(VideoStreamTest, FramesAfterTheFirstCarryOnlyChangesAndCountUp) {
  FakeCapturer capturer;
  VideoStream stream(capturer, preset("hd"), 0);
  FakeChannel video;
  stream.tick(base::Context(), video, nullptr);
  // Marks where the first frame's messages end, so that later ones can be reassembled on their
  // own.
  size_t afterFirst = video.Sent().size();

  // A static screen: an attempt, but nothing sent and no frame counted.
  stream.tick(base::Context(), video, nullptr);
  EXPECT_EQ(video.Sent().size(), afterFirst);
  // The first tick cleared the forced frame, so the second capture asks only for differences.
  EXPECT_FALSE(capturer.Calls()[1].force);

  // One cell changes: one tile of frame 2, marked last but not full.
  capturer.Paint(0, 0, 8, 8, 250);
  stream.tick(base::Context(), video, nullptr);
  auto all = video.Sent();
  auto tiles = reassemble({all.begin() + static_cast<long>(afterFirst), all.end()});
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].TileHeader.FrameID, 2u);
  EXPECT_EQ(tiles[0].TileHeader.TileIdx, 0);
  EXPECT_EQ(tiles[0].TileHeader.Flags, protocol::kFlagLastTile);

  auto counters = stream.counters();
  // Three attempts, two frames and no drops: the static tick is counted as an attempt and as
  // nothing else.
  EXPECT_EQ(counters.attempts, 3u);
  EXPECT_EQ(counters.frames, 2u);
  EXPECT_EQ(counters.dropped, 0u);
  EXPECT_EQ(counters.bytes, video.SentBytes());

  // The frame number wraps after its largest value.
  stream.setFrameID(0xFFFFFFFFu);
  // Needed because the picture has not changed: without tiles no frame number would be taken, and
  // the wrap from 0xFFFFFFFF to 0 would not happen.
  stream.RequestKeyframe();
  stream.tick(base::Context(), video, nullptr);
  EXPECT_EQ(stream.counters().frameID, 0u);
  // The wrapped number must also reach the wire, so the header of the last message is parsed.
  EXPECT_EQ(protocol::ParseHeader(video.Sent().back())->FrameID, 0u);
}

TEST(VideoStreamTest, ChangeDuringCaptureDiscardsItAndForcesTheNext) {
  FakeCapturer capturer;
  VideoStream stream(capturer, preset("hd"), 0);
  FakeChannel video;
  stream.tick(base::Context(), video, nullptr);  // the first full frame
  size_t before = video.Sent().size();

  // "set_quality" arrives while the capture runs.
  capturer.SetCaptureFunc([&](int, const protocol::Preset&, bool) {
    // Calling a setter from inside the capture works only because runTick has released mu_ by
    // then. If the lock were held while capturing, this line would deadlock.
    stream.SetPreset(preset("fluent"));
    capturer.Paint(0, 0, 64, 48, 10);
    // Returns a real full tile, so the revision test is the only thing that can keep it from being
    // sent.
    return base::Result<capture::EncodedFrame>(capture::EncodedFrame{
        64, 48, {capture::EncodedTile{0, 0, 0, 64, 48, true, true, {1, 2, 3}}}});
  });
  stream.tick(base::Context(), video, nullptr);
  EXPECT_EQ(video.Sent().size(), before);
  auto counters = stream.counters();
  EXPECT_EQ(counters.dropped, 0u);  // discarded, not failed
  EXPECT_TRUE(counters.forceFull);
  // The discarded capture took no number, so the frame after it is number 2.
  EXPECT_EQ(counters.frameID, 1u);

  // Gives the fake its own capture function back, so the next tick produces a real picture for the
  // new preset.
  capturer.SetCaptureFunc(nullptr);
  stream.tick(base::Context(), video, nullptr);
  auto calls = capturer.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].force);
  EXPECT_EQ(calls[2].preset, "fluent");
  auto all = video.Sent();
  auto tiles = reassemble({all.begin() + static_cast<long>(before), all.end()});
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].TileHeader.Flags, protocol::kFlagFullFrame | protocol::kFlagLastTile);
  EXPECT_EQ(tiles[0].TileHeader.FrameID, 2u);
  // "fluent" scales the picture down.
  EXPECT_LT(tiles[0].TileHeader.CanvasW, 64);
  // Once the forced frame is out under an unchanged revision, the stream goes back to sending
  // differences.
  EXPECT_FALSE(stream.counters().forceFull);
}

TEST(VideoStreamTest, CaptureErrorsReportAtMostOncePerSecond) {
  FakeClock clock;
  FakeCapturer capturer;
  capturer.SetCaptureFunc([](int, const protocol::Preset&, bool) {
    return base::Result<capture::EncodedFrame>(base::MakeError("no picture"));
  });
  VideoStream stream(capturer, preset("hd"), 0, clock.func());
  FakeChannel video;
  std::vector<milliseconds> reported;
  // Both sides of the limit: 999 ms is too early and 1000 ms is just enough. The gap counts from
  // the last report, not the last failure, so 1600 is only 600 ms after the report at 1000 and
  // stays silent, while 2100 is 1100 ms after it.
  milliseconds at[] = {milliseconds(0),    milliseconds(400),  milliseconds(999),
                       milliseconds(1000), milliseconds(1600), milliseconds(2100)};
  for (milliseconds t : at) {
    clock.now = std::chrono::steady_clock::time_point{} + t;
    stream.tick(base::Context(), video, [&](const std::string& m) {
      EXPECT_EQ(m, "capture failed: no picture");
      reported.push_back(t);
    });
  }
  EXPECT_EQ(reported,
            (std::vector<milliseconds>{milliseconds(0), milliseconds(1000), milliseconds(2100)}));
  // Silenced failures are still counted: all six ticks are drops, though only three were reported.
  EXPECT_EQ(stream.counters().dropped, 6u);
}

TEST(VideoStreamTest, StatisticsOfAWindow) {
  FakeClock clock;
  FakeCapturer capturer;
  VideoStream stream(capturer, preset("sd"), 0, clock.func());
  FakeChannel video;

  // Before any attempt: zeros, the preset's name and the given t.
  protocol::PongMessage first = stream.stats(42, false, nullptr);
  EXPECT_EQ(first.Type, "pong");
  EXPECT_EQ(first.T, 42);
  EXPECT_EQ(first.Preset, "sd");
  // Neither time nor attempts have accrued, so the division is skipped and the defaults of the
  // empty previous window show through.
  EXPECT_EQ(first.HostFPS, 0);
  EXPECT_EQ(first.DroppedRatio, 0);
  EXPECT_EQ(first.BitrateKbps, 0);
  EXPECT_EQ(first.BufferedBytes, 0u);

  // Four ticks: one frame, one static, two dropped for the backlog.
  stream.tick(base::Context(), video, nullptr);
  stream.tick(base::Context(), video, nullptr);
  // Above the limit of 262,144 bytes, so the next two ticks are dropped before capturing.
  video.buffered = 300000;
  stream.tick(base::Context(), video, nullptr);
  stream.tick(base::Context(), video, nullptr);
  uint64_t bytes = video.SentBytes();
  ASSERT_GT(bytes, 0u);
  // The clock stood still during the ticks, so the window is exactly 2 s long: one frame gives 0.5
  // FPS, and two drops in four attempts give a ratio of 0.5.
  clock.now += seconds(2);

  protocol::PongMessage peek = stream.stats(7, false, &video);
  EXPECT_DOUBLE_EQ(peek.HostFPS, 0.5);
  EXPECT_DOUBLE_EQ(peek.DroppedRatio, 0.5);
  EXPECT_DOUBLE_EQ(peek.BitrateKbps, static_cast<double>(bytes) * 8 / 2 / 1000);
  EXPECT_EQ(peek.BufferedBytes, 300000u);
  // Peeking (a ping) leaves the window open.
  EXPECT_EQ(stream.counters().attempts, 4u);

  protocol::PongMessage closed = stream.stats(8, true, &video);
  EXPECT_DOUBLE_EQ(closed.HostFPS, peek.HostFPS);
  EXPECT_EQ(stream.counters().attempts, 0u);
  EXPECT_EQ(stream.counters().bytes, 0u);

  // A window without attempts repeats the previous numbers, with a fresh t,
  // the current preset and the backlog now.
  stream.SetPreset(preset("ultra"));
  clock.now += seconds(1);
  video.buffered = 5;
  // Closing an idle window stores the repeated numbers again, so they carry over further idle
  // windows too.
  protocol::PongMessage idle = stream.stats(9, true, &video);
  EXPECT_EQ(idle.T, 9);
  EXPECT_EQ(idle.Preset, "ultra");
  EXPECT_DOUBLE_EQ(idle.HostFPS, 0.5);
  EXPECT_DOUBLE_EQ(idle.DroppedRatio, 0.5);
  EXPECT_EQ(idle.BufferedBytes, 5u);

  // A congested link: every tick dropped, nothing captured.
  video.buffered = 300000;
  size_t captures = capturer.Calls().size();
  for (int i = 0; i < 5; ++i) stream.tick(base::Context(), video, nullptr);
  clock.now += seconds(1);
  protocol::PongMessage congested = stream.stats(10, true, &video);
  EXPECT_DOUBLE_EQ(congested.DroppedRatio, 1.0);
  // Unlike the idle window, this one had attempts, so the rate is computed afresh and drops to
  // zero instead of repeating 0.5.
  EXPECT_DOUBLE_EQ(congested.HostFPS, 0.0);
  EXPECT_EQ(capturer.Calls().size(), captures);
}

TEST(VideoStreamTest, LoopsWaitForTheirChannelAndEndWithTheContext) {
  FakeCapturer capturer;
  VideoStream stream(capturer, preset("hd"), 0);
  auto video = std::make_shared<FakeChannel>();
  base::DoneSignal videoReady, controlReady;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::mutex mu;
  std::vector<protocol::PongMessage> pongs;
  // Each thread gets its own copy of the context; the copies are cancelled together by the one
  // cancel call below.
  std::thread videoLoop([&, ctx = ctx] {
    stream.videoLoop(
        ctx, videoReady, [&] { return video; }, nullptr);
  });
  std::thread telemetry([&, ctx = ctx] {
    stream.telemetryLoop(
        ctx, controlReady, [&] { return video; },
        [&](const protocol::PongMessage& p) {
          std::lock_guard lock(mu);
          pongs.push_back(p);
        });
  });
  // Nothing happens before the channels open.
  EXPECT_FALSE(ctx.WaitFor(milliseconds(100)));
  EXPECT_TRUE(capturer.Calls().empty());

  videoReady.Close();
  controlReady.Close();
  // Only a cap for a hanging run; the loop leaves as soon as both results are in.
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      // Takes the stream's lock while holding mu. The opposite order does not occur, because
      // telemetryLoop calls sendPong after stats has released the stream's lock.
      if (!pongs.empty() && stream.counters().frameID >= 1) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Must come before the joins, since both loops run until the context is done.
  cancel();
  videoLoop.join();
  telemetry.join();
  std::lock_guard lock(mu);
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs[0].Preset, "hd");
  // A value in seconds would be about a thousand times smaller and fail here.
  EXPECT_GT(pongs[0].T, 1'600'000'000'000);  // Unix milliseconds
  EXPECT_GE(stream.counters().frameID, 1u);
}

// A video loop over a capturer that reports changes, with the times of its
// captures. A capture sends a tile when the test has marked the picture
// changed, else nothing.
class ChangeLoopTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    // Has to precede Start, because videoLoop asks for change reports just once, when it begins.
    capturer.EnableChangeReports();
    capturer.SetCaptureFunc([this](int, const protocol::Preset&, bool force) {
      std::lock_guard lock(mu);
      // Recorded for every capture, even one that returns no tiles, so a test can time looks at a
      // still screen.
      captures.push_back(Clock::now());
      arrived.notify_all();
      capture::EncodedFrame frame{64, 48, {}};
      if (force || dirty) {
        frame.Tiles.push_back(capture::EncodedTile{0, 0, 0, 64, 48, true, true, {1, 2, 3}});
      }
      // Cleared by the capture that used it, so one drawn change yields one frame.
      dirty = false;
      return base::Result<capture::EncodedFrame>(std::move(frame));
    });
  }

  void Start(const protocol::Preset& preset) {
    stream = std::make_unique<VideoStream>(capturer, preset, 0);
    // Closed before the thread starts, so the loop passes its first wait at once.
    videoReady.Close();
    loop = std::thread([this, ctx = ctx] {
      stream->videoLoop(
          ctx, videoReady, [this] { return video; }, nullptr);
    });
  }

  void TearDown() override {
    cancel();
    // A std::thread that is destroyed while joinable ends the process, and the loop uses the
    // members below, so it has to finish before they go.
    if (loop.joinable()) loop.join();
  }

  // The time of capture number n (from 1), waiting for it.
  Clock::time_point Capture(size_t n) {
    std::unique_lock lock(mu);
    // The condition looks at the count, so a capture that has already happened is found without
    // waiting.
    EXPECT_TRUE(arrived.wait_for(lock, seconds(30), [&] { return captures.size() >= n; }))
        << "capture " << n << " never came";
    // After a timeout the index would be out of range, so a default time is returned and the
    // failed expectation above tells the story.
    return captures.size() >= n ? captures[n - 1] : Clock::time_point{};
  }

  void Draw() {
    {
      // Marked before the report goes out: in the other order, a quick capture could find the
      // picture unchanged and send nothing. The lock is released first, since the capture needs it
      // too.
      std::lock_guard lock(mu);
      dirty = true;
    }
    ASSERT_TRUE(capturer.ReportChange());
  }

  // Declared before the stream and so destroyed after it, because the stream keeps a reference to
  // it.
  FakeCapturer capturer;
  std::shared_ptr<FakeChannel> video = std::make_shared<FakeChannel>();
  base::DoneSignal videoReady;
  base::Context ctx;
  std::function<void()> cancel;
  std::unique_ptr<VideoStream> stream;
  std::thread loop;

  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Clock::time_point> captures;
  bool dirty = false;

 public:
  // std::tie assigns to the existing members; a structured binding would create new local
  // variables instead.
  ChangeLoopTest() { std::tie(ctx, cancel) = base::WithCancel(base::Context()); }
};

TEST_F(ChangeLoopTest, ChangesAreCapturedWithinTheRateAndAStillScreenOnlyOnceASecond) {
  const protocol::Preset slow{"slow", 1.0, 80, 2, "slow"};  // a frame every 500 ms
  Start(slow);
  const auto first = Capture(1);
  // Two changes right after a frame: one capture, a period later.
  Draw();
  // Reported before the next frame is due, so it merges with the first change into one capture.
  Draw();
  const auto second = Capture(2);
  EXPECT_GE(second - first, milliseconds(500));
  // Then nothing is reported: the screen is looked at again only after a
  // second (a capture per change would have come 500 ms after the last).
  const auto third = Capture(3);
  EXPECT_GE(third - second, seconds(1));
  // The forced first frame and the drawn change make two. The third capture finds a clean picture,
  // and its attempt is already counted, because runTick counts before it captures.
  EXPECT_EQ(stream->counters().frames, 2u);
  EXPECT_EQ(stream->counters().attempts, 3u);
}

TEST_F(ChangeLoopTest, KeyframesAndMonitorSwitchesForceFullFramesAndMoveTheWatchedArea) {
  Start(preset("hd"));
  Capture(1);
  // watchMonitor runs ahead of the tick, so the area is already set once the first capture is
  // seen.
  ASSERT_TRUE(capturer.WatchedArea().has_value());
  EXPECT_EQ(*capturer.WatchedArea(), (base::Rect{0, 0, 64, 48}));

  stream->SetMonitor(1);
  Capture(2);
  EXPECT_EQ(*capturer.WatchedArea(), (base::Rect{64, 0, 96, 24}));
  // A keyframe request is captured as a full frame. (That it comes at once,
  // not at the once-a-second look, is the pacer's rule, tested there without
  // a wall clock.)
  stream->RequestKeyframe();
  Capture(3);
  std::vector<FakeCapturer::Call> calls = capturer.Calls();
  ASSERT_GE(calls.size(), 3u);
  // Calls are numbered from zero, so calls[1] is the capture that followed the monitor switch.
  EXPECT_EQ(calls[1].index, 1);
  EXPECT_TRUE(calls[1].force);
  EXPECT_TRUE(calls[2].force);
}

TEST_F(ChangeLoopTest, ACongestedLinkIsTriedAgainAPeriodLaterWithoutAChange) {
  const protocol::Preset slow{"slow", 1.0, 80, 4, "slow"};  // a frame every 250 ms
  video->buffered = kMaxVideoQueuedBytes + 1;
  Start(slow);
  // The first frame is due at once but skipped (nothing captured); the loop
  // keeps trying once a period until the link drains.
  EXPECT_FALSE(ctx.WaitFor(milliseconds(600)));
  // At 250 ms a try, 600 ms has room for tries at about 0, 250 and 500 ms. Asking for only two
  // drops leaves slack for a slow machine.
  EXPECT_TRUE(capturer.Calls().empty());
  EXPECT_GE(stream->counters().dropped, 2u);
  // No change is reported and nothing pokes the loop here, so the capture that follows can come
  // only from its own retry.
  video->buffered = 0;
  Capture(1);
  // The skipped tries did not use up the forced frame, so the first capture is still a full one.
  EXPECT_TRUE(capturer.Calls()[0].force);
}

TEST(VideoStreamTest, WithoutChangeReportsTheLoopTicksAtTheFrameRate) {
  FakeCapturer capturer;  // reports no changes
  VideoStream stream(capturer, preset("hd"), 0);
  auto video = std::make_shared<FakeChannel>();
  base::DoneSignal videoReady;
  videoReady.Close();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread loop([&, ctx = ctx] {
    stream.videoLoop(
        ctx, videoReady, [&] { return video; }, nullptr);
  });
  // An unchanged picture is still captured tick after tick.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (capturer.Calls().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  cancel();
  loop.join();
  EXPECT_GE(capturer.Calls().size(), 4u);
  // Only the forced first capture has tiles; the later ones find the same picture and send
  // nothing.
  EXPECT_EQ(stream.counters().frames, 1u);
}

TEST(AwaitSignalTest, Outcomes) {
  base::DoneSignal signal;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The signal and the context are both still open, so only this deadline can end the first wait.
  auto soon = std::chrono::steady_clock::now() + milliseconds(10);
  EXPECT_EQ(awaitSignal(signal, ctx, soon), WaitOutcome::TimedOut);
  signal.Close();
  // Has no deadline, so it would hang if an already closed signal were not noticed.
  EXPECT_EQ(awaitSignal(signal, ctx), WaitOutcome::Ready);
  cancel();
  // The context wins when both are done.
  EXPECT_EQ(awaitSignal(signal, ctx), WaitOutcome::Canceled);
  base::DoneSignal never;
  EXPECT_EQ(awaitSignal(never, ctx), WaitOutcome::Canceled);
  // Every wait, including the one that timed out, must remove its subscription, or callbacks would
  // pile up on signals that live long.
  EXPECT_EQ(signal.SubscriberCount(), 0u);
  EXPECT_EQ(never.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace velto::rtc
