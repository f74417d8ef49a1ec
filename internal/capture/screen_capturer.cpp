#include "internal/capture/screen_capturer.h"

#include <span>

namespace velto::capture {

const base::Error& ErrUnknownMonitor() {
  static const base::Error err = base::MakeError("unknown monitor");
  return err;
}

const base::Error& ErrCapturerClosed() {
  static const base::Error err = base::MakeError("capturer closed");
  return err;
}

namespace {

// A little under two seconds, so that a capture loop running at a whole
// number of frames per second refreshes every two seconds, not every three.
constexpr std::chrono::nanoseconds kMonitorCacheLifetime{1'999'999'999};

// Picture sizes the encoder and the tile framing can carry, with a cap on
// the memory one grab may take.
constexpr int64_t kMaxMonitorSide = 65535;
constexpr int64_t kMaxMonitorPixels = 268'435'456;

bool samePreset(const protocol::Preset& a, const protocol::Preset& b) {
  return a.Name == b.Name && a.Scale == b.Scale && a.JPEGQuality == b.JPEGQuality &&
         a.FPS == b.FPS && a.Label == b.Label;
}

}  // namespace

base::Result<std::unique_ptr<ScreenCapturer>> ScreenCapturer::Start(
    std::unique_ptr<ScreenSource> source, NowFunc now, WatchFunc watch) {
  if (!now) now = [] { return Clock::now(); };
  std::unique_ptr<ScreenCapturer> capturer(
      new ScreenCapturer(std::move(source), std::move(now), std::move(watch)));
  capturer->started_.Wait();
  if (capturer->startErr_) {
    base::Error err = capturer->startErr_;
    capturer->worker_.join();
    return err;
  }
  return capturer;
}

ScreenCapturer::ScreenCapturer(std::unique_ptr<ScreenSource> source, NowFunc now, WatchFunc watch)
    : source_(std::move(source)), now_(std::move(now)), watch_(std::move(watch)) {
  worker_ = std::thread([this] { run(); });
}

ScreenCapturer::~ScreenCapturer() { Close(); }

void ScreenCapturer::run() {
  // The source is used from this thread only, for its whole life (platform
  // display connections and device contexts are not shared across threads).
  auto first = refreshMonitors();
  if (!first.ok()) {
    base::Error releaseErr = release();
    source_.reset();  // the display connection goes with the thread that used it
    std::lock_guard lock(mu_);
    startErr_ = first.error();
    closeErr_ = releaseErr;
    done_ = true;
    cv_.notify_all();
    started_.Close();
    return;
  }
  started_.Close();

  for (;;) {
    std::shared_ptr<CaptureRequest> request;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ || stop_; });
      if (stop_) break;
      request = std::move(pending_);
      request->taken = true;
      cv_.notify_all();
    }
    CaptureResult result = capture(request->index, request->preset, request->force);
    std::lock_guard lock(mu_);
    request->result = std::move(result);
    request->answered = true;
    cv_.notify_all();
  }

  base::Error releaseErr = release();
  source_.reset();
  std::lock_guard lock(mu_);
  closeErr_ = releaseErr;
  done_ = true;
  cv_.notify_all();
}

base::Result<EncodedFrame> ScreenCapturer::CaptureAndDiff(int index, const protocol::Preset& preset,
                                                          bool force) {
  auto request = std::make_shared<CaptureRequest>();
  request->index = index;
  request->preset = preset;
  request->force = force;

  std::unique_lock lock(mu_);
  // One request waits in the hand-over at a time; later callers queue here.
  cv_.wait(lock, [&] { return !pending_ || stop_ || done_; });
  if (stop_ || done_) return ErrCapturerClosed();
  pending_ = request;
  cv_.notify_all();
  cv_.wait(lock, [&] { return request->taken || stop_ || done_; });
  if (!request->taken) {
    pending_.reset();
    cv_.notify_all();
    return ErrCapturerClosed();
  }
  // Once taken, the worker finishes the request even when stop arrives.
  cv_.wait(lock, [&] { return request->answered || done_; });
  if (!request->answered) return ErrCapturerClosed();
  CaptureResult& result = request->result;
  if (result.err) return result.err;
  return EncodedFrame{result.width, result.height, std::move(result.tiles), result.grabTime,
                      result.encodeTime};
}

base::Error ScreenCapturer::Close() {
  return closeOnce_.Do([this] {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      // After stop_, so that whoever sees the flag knows the stop is on.
      closed_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mu_);
    return closeErr_;
  });
}

std::vector<MonitorInfo> ScreenCapturer::Monitors() {
  if (closed_) return {};
  std::lock_guard lock(cacheMu_);
  return monitorsCache_;
}

std::unique_ptr<ChangeWatch> ScreenCapturer::WatchChanges(ChangeCallback changed) {
  if (closed_ || !watch_ || !changed) return nullptr;
  return watch_(std::move(changed));
}

base::Result<std::vector<MonitorInfo>> ScreenCapturer::refreshMonitors() {
  monitorsRefreshed_ = now_();
  auto listed = source_->EnumerateMonitors();
  if (!listed.ok()) return listed.error();
  std::vector<MonitorInfo> monitors = std::move(listed).value();
  if (base::Error err = SortMonitors(monitors)) return err;
  std::lock_guard lock(cacheMu_);
  monitorsCache_ = monitors;
  return monitors;
}

ScreenCapturer::CaptureResult ScreenCapturer::capture(int index, const protocol::Preset& preset,
                                                      bool force) {
  std::vector<MonitorInfo> monitors;
  {
    std::lock_guard lock(cacheMu_);
    monitors = monitorsCache_;
  }
  const bool outOfList = index < 0 || static_cast<size_t>(index) >= monitors.size();
  if (now_() - monitorsRefreshed_ > kMonitorCacheLifetime || outOfList) {
    // A failed refresh keeps the cached list: a passing enumeration hiccup
    // must not stop the stream.
    auto refreshed = refreshMonitors();
    if (refreshed.ok()) monitors = std::move(refreshed).value();
  }
  if (index < 0 || static_cast<size_t>(index) >= monitors.size()) {
    return CaptureResult{0, 0, {}, ErrUnknownMonitor()};
  }
  const MonitorInfo& monitor = monitors[static_cast<size_t>(index)];
  if (base::Error err = prepare(monitor)) return CaptureResult{0, 0, {}, err};

  // Steady clock, not now_: these only measure, and tests move now_ by hand.
  const auto grabStart = std::chrono::steady_clock::now();
  auto grabbed = source_->Grab();
  const auto grabEnd = std::chrono::steady_clock::now();
  if (!grabbed.ok()) {
    // The screen may have changed under us (a monitor unplugged, the
    // resolution changed): learn the new layout and start afresh next time.
    auto refreshed = refreshMonitors();
    base::Error releaseErr = release();
    return CaptureResult{
        0,
        0,
        {},
        base::Join(
            {grabbed.error(), refreshed.ok() ? base::Error() : refreshed.error(), releaseErr})};
  }
  CaptureResult result = encode(*grabbed, preset, force);
  result.grabTime = grabEnd - grabStart;
  result.encodeTime = std::chrono::steady_clock::now() - grabEnd;
  return result;
}

base::Error ScreenCapturer::prepare(const MonitorInfo& monitor) {
  if (state_.prepared && state_.monitor == monitor) return base::Error();
  if (base::Error err = release()) return err;
  if (monitor.Width < 1 || monitor.Width > kMaxMonitorSide || monitor.Height < 1 ||
      monitor.Height > kMaxMonitorSide ||
      static_cast<int64_t>(monitor.Width) * monitor.Height > kMaxMonitorPixels) {
    return base::MakeError("unsupported monitor dimensions");
  }
  state_.monitor = monitor;
  // Held from here on: a failed Prepare may have made part of its resources.
  state_.prepared = true;
  if (base::Error err = source_->Prepare(monitor)) {
    return base::Join({err, release()});
  }
  return base::Error();
}

ScreenCapturer::CaptureResult ScreenCapturer::encode(const uint8_t* pixels,
                                                     const protocol::Preset& preset, bool force) {
  const int w = state_.monitor.Width, h = state_.monitor.Height;
  const bool forced = force || !samePreset(preset, state_.preset);
  state_.preset = preset;
  auto frame = state_.differ.EncodeBGRA(
      std::span<const uint8_t>(pixels, static_cast<size_t>(w) * static_cast<size_t>(h) * 4), w, h,
      forced, preset);
  if (!frame.ok()) return CaptureResult{0, 0, {}, frame.error()};
  return CaptureResult{frame->Width, frame->Height, std::move(frame->Tiles), base::Error()};
}

base::Error ScreenCapturer::release() {
  base::Error err;
  if (state_.prepared) err = source_->Release();
  state_.prepared = false;
  // Whatever the receiver has no longer matches what the next grab starts
  // from, so the next pass must be a full frame.
  state_.differ.Reset();
  return err;
}

}  // namespace velto::capture
