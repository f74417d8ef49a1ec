// The streaming half of a host session: the video loop that captures the
// chosen monitor when its screen changed (or, where the screen cannot report
// changes, at the preset's frame rate) and sends the changed tiles on the
// "video" channel, and the telemetry that reports what it achieved.
//
// The stream owns the streaming state (preset, monitor, forced full frame,
// revision, frame number and the statistics window) behind its own lock,
// which is never held while capturing or calling into a data channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/capture/capturer.h"
#include "internal/protocol/control.h"
#include "internal/protocol/presets.h"
#include "internal/rtc/host/capture_pacer.h"
#include "internal/rtc/transport/data_channel.h"

namespace velto::rtc {

// Above this many queued bytes the video loop skips its tick: capturing and
// encoding would only add to a backlog the link cannot drain.
inline constexpr uint64_t kMaxVideoQueuedBytes = 262144;
// Ticks never come closer than this, even after a slow capture.
inline constexpr std::chrono::milliseconds kMinTickDelay{1};
// Failed frames report their error at most this often.
inline constexpr std::chrono::seconds kVideoStatusInterval{1};
inline constexpr std::chrono::seconds kTelemetryInterval{1};

// 1 second / FPS in whole nanoseconds (83,333,333 for 12 FPS).
std::chrono::nanoseconds framePeriod(const protocol::Preset& preset);
// The wait before the next tick: the period minus the time the tick took,
// but at least kMinTickDelay.
std::chrono::nanoseconds nextTickDelay(std::chrono::nanoseconds period,
                                       std::chrono::steady_clock::duration elapsed);

enum class WaitOutcome { Ready, Canceled, TimedOut };

// Waits until signal closes, ctx is done or the deadline passes. A context
// that is done wins over a signal that is closed as well.
WaitOutcome awaitSignal(base::DoneSignal& signal, const base::Context& ctx,
                        std::optional<std::chrono::steady_clock::time_point> deadline = {});

class VideoStream {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;
  using StatusFunc = std::function<void(const std::string& message)>;
  using ChannelFunc = std::function<std::shared_ptr<DataChannel>()>;

  // capturer must outlive the stream's loops. The first frame is a full
  // frame. now defaults to the steady clock.
  VideoStream(capture::Capturer& capturer, protocol::Preset preset, int monitor,
              NowFunc now = nullptr);

  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // The controller's changes. Each demands a full frame and makes a capture
  // already running be discarded.
  void SetPreset(protocol::Preset preset);
  void SetMonitor(int monitor);
  void RequestKeyframe();

  protocol::Preset CurrentPreset() const;
  int CurrentMonitor() const;

  // Waits for videoReady, then captures until ctx is done: as the
  // capturer's change reports and CapturePacer say, or at the preset's frame
  // rate when the capturer has no change reports. videoChannel is asked
  // once, after videoReady. sendStatus gets the text of failed frames, at
  // most once per kVideoStatusInterval.
  void videoLoop(const base::Context& ctx, base::DoneSignal& videoReady,
                 const ChannelFunc& videoChannel, const StatusFunc& sendStatus);

  // The screen changed: the change-driven loop captures as soon as the rate
  // allows. Any thread.
  void ScreenChanged();

  // Waits for controlReady, then every kTelemetryInterval sends the
  // window's numbers (closing the window) with sendPong, until ctx is done.
  // videoChannel, asked at every tick, may return nothing.
  void telemetryLoop(const base::Context& ctx, base::DoneSignal& controlReady,
                     const ChannelFunc& videoChannel,
                     const std::function<void(const protocol::PongMessage&)>& sendPong);

  // One tick of the video loop: snapshot, back-pressure test, capture and
  // send, statistics. Returns the wait before the next tick.
  std::chrono::nanoseconds tick(const base::Context& ctx, DataChannel& video,
                                const StatusFunc& sendStatus);

  // One capture-and-send of the given monitor and preset; a result taken
  // under an older revision is discarded without error.
  base::Error sendFrame(const base::Context& ctx, DataChannel& video, int monitor,
                        const protocol::Preset& preset, bool force, uint64_t revision);

  // The current numbers as a pong with "t" = t. Closing the window makes
  // them the previous window's and starts counting afresh.
  protocol::PongMessage stats(int64_t t, bool closeWindow, DataChannel* video);

  // The window's counters and the frame state, for inspection.
  struct Counters {
    uint64_t attempts = 0;
    uint64_t dropped = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    bool forceFull = false;
    uint32_t frameID = 0;
  };
  Counters counters() const;

  // Sets the last frame number used (the next frame gets one more).
  void setFrameID(uint32_t frameID);

 private:
  // Wakes the change-driven loop early. Shared with the callbacks that poke
  // it, which may still be running on another thread when the loop is gone.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool poked = false;
    void Poke();
    // Until poked or the time has passed; forgets the poke.
    void WaitFor(Clock::duration wait);
  };

  struct TickResult {
    std::chrono::nanoseconds delay;
    CapturePacer::Outcome outcome;
  };
  TickResult runTick(const base::Context& ctx, DataChannel& video, const StatusFunc& sendStatus);
  void tickerLoop(const base::Context& ctx, DataChannel& video, const StatusFunc& sendStatus);
  void changeLoop(const base::Context& ctx, DataChannel& video, const StatusFunc& sendStatus,
                  capture::ChangeWatch& watch);
  // Points the change reports at the monitor being streamed.
  void watchMonitor(capture::ChangeWatch& watch, int& watched);
  // Wakes the loop for a change of the streaming state; the caller holds mu_.
  void changedLocked();

  capture::Capturer& capturer_;
  NowFunc now_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();

  mutable std::mutex mu_;
  protocol::Preset preset_;
  int monitor_ = 0;
  bool forceFull_ = true;
  uint64_t revision_ = 0;
  uint32_t frameID_ = 0;
  uint64_t attempts_ = 0;
  uint64_t dropped_ = 0;
  uint64_t frames_ = 0;
  uint64_t bytes_ = 0;
  Clock::time_point statsSince_;
  protocol::PongMessage lastStats_;
  std::optional<Clock::time_point> lastStatus_;
  CapturePacer pacer_;
  // The first change reported since the last capture began, for the
  // pipeline's timing.
  std::optional<Clock::time_point> changedAt_;
};

}  // namespace velto::rtc
