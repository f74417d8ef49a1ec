// The screen capturer as the rest of the program sees it.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/result.h"
#include "internal/capture/change_watch.h"
#include "internal/capture/diff_encoder.h"
#include "internal/capture/monitor.h"
#include "internal/protocol/presets.h"

namespace velto::capture {

class Capturer {
 public:
  virtual ~Capturer() = default;

  // Grabs monitor `index` of Monitors() and returns the tiles that changed
  // since the previous call (everything when force is set, or after a
  // switch of monitor or preset).
  virtual base::Result<EncodedFrame> CaptureAndDiff(int index, const protocol::Preset& preset,
                                                    bool force) = 0;
  // Stops the capturer and frees its resources; every call returns the same
  // error.
  virtual base::Error Close() = 0;
  // The monitors as last enumerated; empty after Close.
  virtual std::vector<MonitorInfo> Monitors() = 0;
  // Starts reporting changes of the screen to changed. Nothing when the
  // screen cannot tell (no such facility, or it failed): the caller then has
  // to look for changes itself by capturing on a ticker. The watch must be
  // destroyed before the capturer.
  virtual std::unique_ptr<ChangeWatch> WatchChanges(ChangeCallback changed) {
    (void)changed;
    return nullptr;
  }
};

// Errors callers may want to recognise (compare with Is).
const base::Error& ErrUnknownMonitor();  // "unknown monitor"
const base::Error& ErrCapturerClosed();  // "capturer closed"

// The desktop capturer of this platform (the X display named by DISPLAY on
// Linux), defined by the platform's library (velto_capture_platform). Fails
// when no display can be opened or no monitor is found.
base::Result<std::unique_ptr<Capturer>> New();

}  // namespace velto::capture
