// Change reports of the screen, so that a capture loop grabs only after
// something changed instead of on every tick.
#pragma once

#include <functional>

#include "internal/base/geometry.h"

namespace velto::capture {

// Called on the watch's own thread, soon after a change inside the watched
// area; it must return quickly (set a flag, wake a loop).
using ChangeCallback = std::function<void()>;

class ChangeWatch {
 public:
  // Ends the reports: once it returns the callback does not run again.
  virtual ~ChangeWatch() = default;

  // Only changes that touch area (virtual-desktop pixels) are reported from
  // now on. Until the first call every change is reported.
  virtual void SetArea(const base::Rect& area) = 0;
};

}  // namespace velto::capture
