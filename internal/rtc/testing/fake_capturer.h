// A capturer over a tiny in-memory desktop, for host-session tests: real
// JPEG tiles from the diff encoder, or whatever a test's capture function
// returns, and a record of every request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/capture/capturer.h"

namespace velto::rtc::testing {

// A 64x48 primary monitor at (0, 0) and a 32x24 one to its right.
std::vector<capture::MonitorInfo> TwoMonitors();

class FakeCapturer final : public capture::Capturer {
 public:
  using CaptureFunc = std::function<base::Result<capture::EncodedFrame>(
      int index, const protocol::Preset& preset, bool force)>;

  struct Call {
    int index = 0;
    std::string preset;
    bool force = false;
  };

  explicit FakeCapturer(std::vector<capture::MonitorInfo> monitors = TwoMonitors());

  // Without a capture function every monitor shows a fixed picture that only
  // Paint changes; the diff encoder turns it into tiles.
  base::Result<capture::EncodedFrame> CaptureAndDiff(int index, const protocol::Preset& preset,
                                                     bool force) override;
  base::Error Close() override;
  std::vector<capture::MonitorInfo> Monitors() override;
  // Nothing unless EnableChangeReports was called; then one watch at a time,
  // fed by ReportChange.
  std::unique_ptr<capture::ChangeWatch> WatchChanges(capture::ChangeCallback changed) override;

  void EnableChangeReports();
  // Calls the current watch's callback, if there is a watch; true if so.
  bool ReportChange();
  // The area of the current watch (nothing before its first SetArea).
  std::optional<base::Rect> WatchedArea() const;

  // Replaces the picture pass (called outside the fake's lock, so it may
  // block or call back into the stream).
  void SetCaptureFunc(CaptureFunc capture);
  void SetCloseError(base::Error err);
  // Fills a rectangle of the picture with one grey value.
  void Paint(int x, int y, int w, int h, uint8_t value);

  std::vector<Call> Calls() const;
  int CloseCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<capture::MonitorInfo> monitors_;
  CaptureFunc capture_;
  base::Error closeErr_;
  std::vector<Call> calls_;
  int closes_ = 0;
  int width_ = 64;
  int height_ = 48;
  std::vector<uint8_t> picture_;
  capture::DiffEncoder encoder_;
  int lastIndex_ = -1;
  bool reportsChanges_ = false;
  std::shared_ptr<struct FakeWatchState> watch_;
};

// A capturer that forwards to fake, so a test keeps looking at the fake after
// a session has taken (and destroyed) what a factory gave it.
std::unique_ptr<capture::Capturer> Share(std::shared_ptr<FakeCapturer> fake);

}  // namespace velto::rtc::testing
