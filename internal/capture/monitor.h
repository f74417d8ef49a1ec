// Monitors as the capturer reports them.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/geometry.h"

namespace velto::capture {

// One monitor in virtual-desktop pixels.
struct MonitorInfo {
  int Index = 0;     // position in the sorted list, from 0
  std::string Name;  // as the system reports it
  int Left = 0;      // may be negative
  int Top = 0;       // may be negative
  int Width = 0;
  int Height = 0;
  bool Primary = false;

  // (Left, Top)-(Left + Width, Top + Height), corners ordered.
  base::Rect Bounds() const;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// Turns what the system enumerated into the capturer's list: monitors with
// an empty rectangle are dropped; when none of the rest is marked primary,
// the first at (0, 0) is, else the first in the order below; then they are
// sorted stably, primary first, then by Left, Top and Name (byte order), and
// numbered. Fails with "no desktop monitors available" when nothing is left.
base::Error SortMonitors(std::vector<MonitorInfo>& monitors);

}  // namespace velto::capture
