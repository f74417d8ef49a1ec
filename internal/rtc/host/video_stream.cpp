/*
 * Captures one monitor at a bounded rate, sends its changed tiles as chunked binary messages and
 * counts the results for periodic reports. videoLoop picks one of two loops, and both go through
 * runTick, which copies the shared state under mu_, lets sendFrame work without holding the lock
 * across capture and send, then books the outcome. The setters bump revision_, so a capture begun
 * under older settings is recognised and thrown away. wake_ has its own mutex and cuts short the
 * sleep of the change-driven loop. telemetryLoop works beside the video loop and reads the same
 * counters through stats.
 */
#include "internal/rtc/host/video_stream.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/timestamp.h"
#include "internal/protocol/video.h"
#include "internal/rtc/transport/pipeline_timing.h"

namespace velto::rtc {

using std::chrono::nanoseconds;

nanoseconds framePeriod(const protocol::Preset& preset) {
  // Presets always have a positive rate; guard anyway so a bad table cannot
  // divide by zero.
  int fps = std::max(preset.FPS, 1);
  // The integer division drops the remainder, so 30 FPS gives 33,333,333 ns.
  return nanoseconds(1'000'000'000 / fps);
}

nanoseconds nextTickDelay(nanoseconds period, std::chrono::steady_clock::duration elapsed) {
  // Goes negative after a slow tick: a 50 ms period and 400 ms elapsed leave -350 ms, which the
  // clamp below raises to 1 ms.
  nanoseconds left = period - std::chrono::duration_cast<nanoseconds>(elapsed);
  return std::max<nanoseconds>(left, kMinTickDelay);
}

WaitOutcome awaitSignal(base::DoneSignal& signal, const base::Context& ctx,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Shared: a subscriber may still be running on the closing thread when
  // this wait has already returned.
  auto wake = std::make_shared<base::DoneSignal>();
  // Both sources close the same wake signal, so one wait covers both. Nothing is tested
  // beforehand, so this relies on Subscribe also firing when the source is already closed.
  uint64_t onSignal = signal.Subscribe([wake] { wake->Close(); });
  uint64_t onDone = ctx.Done().Subscribe([wake] { wake->Close(); });
  if (deadline) {
    wake->WaitUntil(*deadline);
  } else {
    wake->Wait();
  }
  signal.Unsubscribe(onSignal);
  ctx.Done().Unsubscribe(onDone);
  // The outcome is read from the sources, not from what ended the wait, so a signal that closes
  // just after the deadline still counts as Ready.
  if (ctx.IsDone()) return WaitOutcome::Canceled;
  if (signal.IsClosed()) return WaitOutcome::Ready;
  return WaitOutcome::TimedOut;
}

VideoStream::VideoStream(capture::Capturer& capturer, protocol::Preset preset, int monitor,
                         NowFunc now)
    : capturer_(capturer),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      preset_(std::move(preset)),
      monitor_(monitor) {
  // The first window opens at construction, so time spent waiting for the channels lowers the
  // first reported rates.
  statsSince_ = now_();
}

void VideoStream::Wake::Poke() {
  {
    std::lock_guard lock(mu);
    poked = true;
  }
  cv.notify_all();
}

void VideoStream::Wake::WaitFor(Clock::duration wait) {
  std::unique_lock lock(mu);
  // The predicate is tested before sleeping, so a poke that lands between the loop's choice of a
  // due time and this call is not lost.
  cv.wait_for(lock, wait, [this] { return poked; });
  poked = false;
}

void VideoStream::SetPreset(protocol::Preset preset) {
  std::lock_guard lock(mu_);
  preset_ = std::move(preset);
  changedLocked();
}

void VideoStream::SetMonitor(int monitor) {
  std::lock_guard lock(mu_);
  monitor_ = monitor;
  changedLocked();
}

void VideoStream::RequestKeyframe() {
  std::lock_guard lock(mu_);
  changedLocked();
}

void VideoStream::changedLocked() {
  // Runs under mu_, so the woken loop sees the flag, revision and pacer change together. Poke
  // takes the wake mutex inside mu_; never take mu_ while holding the wake mutex.
  forceFull_ = true;
  ++revision_;
  pacer_.Changed();
  wake_->Poke();
}

// Leaves forceFull_ and revision_ alone: new pixels do not invalidate a running capture, they only
// call for another one.
void VideoStream::ScreenChanged() {
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (!changedAt_) changedAt_ = now;
    pacer_.Reported(now);
  }
  wake_->Poke();
}

protocol::Preset VideoStream::CurrentPreset() const {
  std::lock_guard lock(mu_);
  return preset_;
}

int VideoStream::CurrentMonitor() const {
  std::lock_guard lock(mu_);
  return monitor_;
}

void VideoStream::videoLoop(const base::Context& ctx, base::DoneSignal& videoReady,
                            const ChannelFunc& videoChannel, const StatusFunc& sendStatus) {
  if (awaitSignal(videoReady, ctx) != WaitOutcome::Ready) return;
  // This local reference keeps the channel alive while the loops use it by plain reference.
  std::shared_ptr<DataChannel> video = videoChannel();
  if (!video) return;
  std::unique_ptr<capture::ChangeWatch> watch = capturer_.WatchChanges([this] { ScreenChanged(); });
  if (watch) {
    changeLoop(ctx, *video, sendStatus, *watch);
  } else {
    tickerLoop(ctx, *video, sendStatus);
  }
}

void VideoStream::tickerLoop(const base::Context& ctx, DataChannel& video,
                             const StatusFunc& sendStatus) {
  while (!ctx.IsDone()) {
    nanoseconds delay = tick(ctx, video, sendStatus);
    if (ctx.WaitFor(delay)) return;
  }
}

void VideoStream::changeLoop(const base::Context& ctx, DataChannel& video,
                             const StatusFunc& sendStatus, capture::ChangeWatch& watch) {
  // The loop sleeps on wake_, not on the context, so without this poke a cancellation would go
  // unnoticed until the next due time.
  uint64_t onDone = ctx.Done().Subscribe([wake = wake_] { wake->Poke(); });
  int watched = -1;
  while (!ctx.IsDone()) {
    Clock::time_point due;
    {
      std::lock_guard lock(mu_);
      due = pacer_.Next(framePeriod(preset_));
    }
    Clock::time_point now = now_();
    if (due > now) {
      // After waking, the due time is asked for again, because a poke may have moved it or a new
      // preset changed the period.
      wake_->WaitFor(due - now);
      continue;
    }
    watchMonitor(watch, watched);
    runTick(ctx, video, sendStatus);
  }
  ctx.Done().Unsubscribe(onDone);
}

void VideoStream::watchMonitor(capture::ChangeWatch& watch, int& watched) {
  const int monitor = CurrentMonitor();
  if (monitor == watched) return;
  for (const capture::MonitorInfo& m : capturer_.Monitors()) {
    // If no monitor matches, watched keeps its old value and the search is repeated before the
    // next capture.
    if (m.Index != monitor) continue;
    watch.SetArea(m.Bounds());
    watched = monitor;
  }
}

nanoseconds VideoStream::tick(const base::Context& ctx, DataChannel& video,
                              const StatusFunc& sendStatus) {
  return runTick(ctx, video, sendStatus).delay;
}

VideoStream::TickResult VideoStream::runTick(const base::Context& ctx, DataChannel& video,
                                             const StatusFunc& sendStatus) {
  protocol::Preset preset;
  int monitor;
  bool force;
  uint64_t revision;
  uint32_t frameBefore;
  Clock::time_point start = now_();
  std::optional<Clock::time_point> changedAt;
  {
    std::lock_guard lock(mu_);
    // Taken before capturing, so a change reported during the capture is timed against the next
    // one.
    changedAt = std::exchange(changedAt_, std::nullopt);
    preset = preset_;
    monitor = monitor_;
    force = forceFull_;
    revision = revision_;
    frameBefore = frameID_;
    ++attempts_;
    pacer_.Started(start);
  }

  if (changedAt && pipeline::Enabled()) {
    pipeline::Record(pipeline::Stage::Wait, start - *changedAt);
  }

  // Stays NothingSent for a static screen or a discarded capture, neither of which counts as
  // dropped.
  CapturePacer::Outcome outcome = CapturePacer::Outcome::NothingSent;
  // Tested before capturing, so a congested link costs no capture work.
  if (video.BufferedAmount() > kMaxVideoQueuedBytes) {
    std::lock_guard lock(mu_);
    ++dropped_;
    outcome = CapturePacer::Outcome::Retry;
  } else if (base::Error err = sendFrame(ctx, video, monitor, preset, force, revision)) {
    outcome = CapturePacer::Outcome::Retry;
    bool report = false;
    {
      std::lock_guard lock(mu_);
      ++dropped_;
      // sendFrame clears the flag before sending, so a failure partway must set it again: the
      // receiver may hold only some of the tiles.
      forceFull_ = true;
      Clock::time_point now = now_();
      if (!lastStatus_ || now - *lastStatus_ >= kVideoStatusInterval) {
        lastStatus_ = now;
        report = true;
      }
    }
    // Called without mu_, so the callback may use the stream's own methods without deadlock.
    if (report && sendStatus) sendStatus(err.Message());
  }
  {
    std::lock_guard lock(mu_);
    // Tested for inequality, not for growth, so the step from 0xFFFFFFFF to 0 still counts as
    // sent.
    if (outcome != CapturePacer::Outcome::Retry && frameID_ != frameBefore) {
      outcome = CapturePacer::Outcome::Sent;
    }
    pacer_.Finished(outcome, framePeriod(preset));
  }
  return TickResult{nextTickDelay(framePeriod(preset), now_() - start), outcome};
}

base::Error VideoStream::sendFrame(const base::Context& ctx, DataChannel& video, int monitor,
                                   const protocol::Preset& preset, bool force, uint64_t revision) {
  base::Result<capture::EncodedFrame> frame = capturer_.CaptureAndDiff(monitor, preset, force);
  if (!frame.ok()) return base::Errorf("capture failed: %w", frame.error());
  const bool timing = pipeline::Enabled();
  if (timing) {
    pipeline::Record(pipeline::Stage::Grab, frame->GrabTime);
    pipeline::Record(pipeline::Stage::Encode, frame->EncodeTime);
  }

  uint32_t frameID;
  {
    std::lock_guard lock(mu_);
    // A change that arrived while capturing has set forceFull again; the
    // tiles may show the old monitor or size, so none of them may go out.
    if (revision_ != revision) return {};
    // Cleared under the same lock as the revision test; otherwise a change slipping in between
    // would lose its forced frame.
    forceFull_ = false;
    // Returns before a number is taken, so static screens leave no gaps in the frame numbers.
    if (frame->Tiles.empty()) return {};
    frameID = ++frameID_;
  }

  uint64_t sent = 0;
  const Clock::time_point sendStart = Clock::now();
  for (const capture::EncodedTile& tile : frame->Tiles) {
    protocol::Header header;
    header.Flags = static_cast<uint8_t>((tile.FullFrame ? protocol::kFlagFullFrame : 0) |
                                        (tile.LastTile ? protocol::kFlagLastTile : 0));
    header.TileIdx = tile.TileIdx;
    header.FrameID = frameID;
    header.CanvasW = frame->Width;
    header.CanvasH = frame->Height;
    header.X = tile.X;
    header.Y = tile.Y;
    header.W = tile.W;
    header.H = tile.H;
    std::vector<std::vector<uint8_t>> messages = protocol::ChunkTile(tile.JPEG, header);
    // Earlier tiles of this frame may already be out; the error makes runTick ask for a full
    // frame.
    if (messages.empty()) return base::MakeError("encoded tile exceeds protocol chunk limit");
    for (const std::vector<uint8_t>& message : messages) {
      if (base::Error err = ctx.Err()) return err;
      if (base::Error err = video.SendBinary(message)) {
        return base::Errorf("video send failed: %w", err);
      }
      sent += message.size();
    }
  }

  if (timing) {
    const Clock::time_point sendEnd = Clock::now();
    pipeline::Record(pipeline::Stage::Send, sendEnd - sendStart);
    pipeline::FrameSent(frameID, sendEnd);
  }

  std::lock_guard lock(mu_);
  // Reached only when every message went out, so a partly sent frame adds neither a frame nor
  // bytes.
  ++frames_;
  bytes_ += sent;
  return {};
}

protocol::PongMessage VideoStream::stats(int64_t t, bool closeWindow, DataChannel* video) {
  // Read outside the lock: the call may wait for the library's thread.
  std::optional<uint64_t> buffered;
  if (video) buffered = video->BufferedAmount();

  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  double s = std::chrono::duration<double>(now - statsSince_).count();
  // Starting from the last closed window lets a window without attempts repeat its numbers instead
  // of showing zeros.
  protocol::PongMessage pong = lastStats_;
  pong.Type = std::string(protocol::kTypePong);
  pong.T = t;
  pong.Preset = preset_.Name;
  if (s > 0 && attempts_ > 0) {
    pong.HostFPS = static_cast<double>(frames_) / s;
    pong.DroppedRatio = static_cast<double>(dropped_) / static_cast<double>(attempts_);
    // Bytes to kilobits per second: 250,000 bytes in 2 s give 1000.
    pong.BitrateKbps = static_cast<double>(bytes_) * 8 / s / 1000;
  }
  if (buffered) pong.BufferedBytes = *buffered;
  if (closeWindow) {
    lastStats_ = pong;
    attempts_ = dropped_ = frames_ = bytes_ = 0;
    statsSince_ = now;
  }
  return pong;
}

void VideoStream::telemetryLoop(const base::Context& ctx, base::DoneSignal& controlReady,
                                const ChannelFunc& videoChannel,
                                const std::function<void(const protocol::PongMessage&)>& sendPong) {
  if (awaitSignal(controlReady, ctx) != WaitOutcome::Ready) return;
  // A ticker: each deadline follows the previous one, not the end of the
  // previous send, so the reports do not drift.
  Clock::time_point next = Clock::now() + kTelemetryInterval;
  while (!ctx.Done().WaitUntil(next)) {
    // With a deadline at 5 s and a wake-up at 8.3 s, this gives 6 s, already past, so the next
    // report moves to 9.3 s.
    next += kTelemetryInterval;
    Clock::time_point now = Clock::now();
    // Ticks missed while the machine was busy are dropped, as a ticker does.
    if (next <= now) next = now + kTelemetryInterval;
    std::shared_ptr<DataChannel> video = videoChannel ? videoChannel() : nullptr;
    sendPong(stats(base::UnixMillisNow(), true, video.get()));
  }
}

VideoStream::Counters VideoStream::counters() const {
  std::lock_guard lock(mu_);
  return Counters{attempts_, dropped_, frames_, bytes_, forceFull_, frameID_};
}

void VideoStream::setFrameID(uint32_t frameID) {
  std::lock_guard lock(mu_);
  frameID_ = frameID;
}

}  // namespace velto::rtc
