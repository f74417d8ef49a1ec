// Pointer positions: the controller's normalised fractions become absolute
// coordinates whose 0...65535 range spans the host's whole virtual desktop.
#pragma once

#include <cstdint>

#include "internal/base/geometry.h"

namespace velto::input {

// The largest absolute coordinate; 0 is the desktop's first pixel, this its last.
inline constexpr int32_t kAbsoluteMax = 65535;

struct AbsolutePoint {
  int32_t X = 0;
  int32_t Y = 0;
  friend bool operator==(const AbsolutePoint&, const AbsolutePoint&) = default;
};

struct PixelPoint {
  int X = 0;
  int Y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// Maps the fractions (x, y) of the monitor at bounds (0: first pixel, 1: last;
// NaN and infinities count as 0, the rest is clamped to 0...1) to absolute
// coordinates on the virtual desktop. An empty desktop gives (0, 0); empty
// bounds stand for the whole desktop.
AbsolutePoint AbsoluteCoordinates(const base::Rect& bounds, const base::Rect& desktop, double x,
                                  double y);

// The desktop pixel that absolute coordinates name; the inverse of the mapping
// above for every pixel of a desktop narrower than 65,536 pixels.
PixelPoint PixelFromAbsolute(const base::Rect& desktop, AbsolutePoint point);

}  // namespace velto::input
