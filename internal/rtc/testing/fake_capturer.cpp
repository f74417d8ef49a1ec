/*
 * Stands in for the desktop capturer by running one in-memory picture through the real diff
 * encoder, or by calling a function the test supplies. Each capture request is recorded first,
 * then refused if the capturer was closed. Change reports take a separate path: the capturer and
 * the watch it hands out share a small state object, through which the test fires the callback and
 * reads the watched area. mu_ guards the capturer and the state has a mutex of its own; mu_ is
 * released before the other is taken.
 */
#include "internal/rtc/testing/fake_capturer.h"

#include <algorithm>

#include "internal/capture/test_pictures.h"

namespace velto::rtc::testing {

// Owned jointly by the capturer and the watch, so either may be destroyed first.
struct FakeWatchState {
  std::mutex mu;
  capture::ChangeCallback changed;  // empty once the watch is gone
  std::optional<base::Rect> area;
};

namespace {

class FakeWatch final : public capture::ChangeWatch {
 public:
  explicit FakeWatch(std::shared_ptr<FakeWatchState> state) : state_(std::move(state)) {}
  ~FakeWatch() override {
    // Waits for a callback that is still running; after this no further one can start.
    std::lock_guard lock(state_->mu);
    state_->changed = nullptr;
  }
  void SetArea(const base::Rect& area) override {
    std::lock_guard lock(state_->mu);
    state_->area = area;
  }

 private:
  std::shared_ptr<FakeWatchState> state_;
};

}  // namespace

std::vector<capture::MonitorInfo> TwoMonitors() {
  return {
      capture::MonitorInfo{0, "Screen 1", 0, 0, 64, 48, true},
      capture::MonitorInfo{1, "Screen 2", 64, 0, 32, 24, false},
  };
}

FakeCapturer::FakeCapturer(std::vector<capture::MonitorInfo> monitors)
    : monitors_(std::move(monitors)),
      picture_(capture::testing::GradientPicture(width_, height_)) {}

base::Result<capture::EncodedFrame> FakeCapturer::CaptureAndDiff(int index,
                                                                 const protocol::Preset& preset,
                                                                 bool force) {
  CaptureFunc capture;
  {
    std::lock_guard lock(mu_);
    // Records force as the caller passed it, before a monitor switch can turn it on below.
    calls_.push_back(Call{index, preset.Name, force});
    if (closes_ > 0) return capture::ErrCapturerClosed();
    capture = capture_;
  }
  if (capture) return capture(index, preset, force);

  std::lock_guard lock(mu_);
  bool known = std::any_of(monitors_.begin(), monitors_.end(),
                           [&](const capture::MonitorInfo& m) { return m.Index == index; });
  if (!known) return capture::ErrUnknownMonitor();
  // Like the real capturer, a switch of monitor starts with a full frame.
  if (index != lastIndex_) force = true;
  lastIndex_ = index;
  return encoder_.EncodeBGRA(picture_, width_, height_, force, preset);
}

base::Error FakeCapturer::Close() {
  std::lock_guard lock(mu_);
  // Counts repeated calls and calls that return an error, so a test can tell a double close.
  ++closes_;
  return closeErr_;
}

std::vector<capture::MonitorInfo> FakeCapturer::Monitors() {
  std::lock_guard lock(mu_);
  if (closes_ > 0) return {};
  return monitors_;
}

void FakeCapturer::SetCaptureFunc(CaptureFunc capture) {
  std::lock_guard lock(mu_);
  capture_ = std::move(capture);
}

void FakeCapturer::SetCloseError(base::Error err) {
  std::lock_guard lock(mu_);
  closeErr_ = std::move(err);
}

void FakeCapturer::Paint(int x, int y, int w, int h, uint8_t value) {
  std::lock_guard lock(mu_);
  // Clips to the picture: Paint(60, -2, 10, 5, v) fills columns 60 to 63 of rows 0 to 2.
  for (int row = std::max(y, 0); row < std::min(y + h, height_); ++row) {
    for (int col = std::max(x, 0); col < std::min(x + w, width_); ++col) {
      uint8_t* p = &picture_[(static_cast<size_t>(row) * static_cast<size_t>(width_) +
                              static_cast<size_t>(col)) *
                             4];
      p[0] = p[1] = p[2] = value;
    }
  }
}

std::unique_ptr<capture::ChangeWatch> FakeCapturer::WatchChanges(capture::ChangeCallback changed) {
  std::lock_guard lock(mu_);
  if (!reportsChanges_) return nullptr;
  // A new watch takes the place of the previous one, which ReportChange then no longer reaches.
  watch_ = std::make_shared<FakeWatchState>();
  watch_->changed = std::move(changed);
  return std::make_unique<FakeWatch>(watch_);
}

void FakeCapturer::EnableChangeReports() {
  std::lock_guard lock(mu_);
  reportsChanges_ = true;
}

bool FakeCapturer::ReportChange() {
  std::shared_ptr<FakeWatchState> watch;
  {
    std::lock_guard lock(mu_);
    watch = watch_;
  }
  if (!watch) return false;
  // Held while calling, so the watch cannot go away meanwhile, as with a
  // real one.
  std::lock_guard lock(watch->mu);
  // watch_ outlives the watch itself; the cleared callback is what shows that it is gone.
  if (!watch->changed) return false;
  // The callback may capture, as mu_ is free, but must not destroy the watch or call SetArea,
  // which would lock this mutex again.
  watch->changed();
  return true;
}

std::optional<base::Rect> FakeCapturer::WatchedArea() const {
  std::shared_ptr<FakeWatchState> watch;
  {
    std::lock_guard lock(mu_);
    watch = watch_;
  }
  if (!watch) return std::nullopt;
  std::lock_guard lock(watch->mu);
  return watch->area;
}

std::vector<FakeCapturer::Call> FakeCapturer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeCapturer::CloseCount() const {
  std::lock_guard lock(mu_);
  return closes_;
}

namespace {

// Destroying it only drops a reference; CloseCount rises only on an explicit Close.
class SharedCapturer final : public capture::Capturer {
 public:
  explicit SharedCapturer(std::shared_ptr<FakeCapturer> fake) : fake_(std::move(fake)) {}
  base::Result<capture::EncodedFrame> CaptureAndDiff(int index, const protocol::Preset& preset,
                                                     bool force) override {
    return fake_->CaptureAndDiff(index, preset, force);
  }
  base::Error Close() override { return fake_->Close(); }
  std::vector<capture::MonitorInfo> Monitors() override { return fake_->Monitors(); }
  std::unique_ptr<capture::ChangeWatch> WatchChanges(capture::ChangeCallback changed) override {
    return fake_->WatchChanges(std::move(changed));
  }

 private:
  std::shared_ptr<FakeCapturer> fake_;
};

}  // namespace

std::unique_ptr<capture::Capturer> Share(std::shared_ptr<FakeCapturer> fake) {
  return std::make_unique<SharedCapturer>(std::move(fake));
}

}  // namespace velto::rtc::testing
