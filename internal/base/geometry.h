// Screen geometry shared by capture, input and the sessions.
#pragma once

namespace velto::base {

// A rectangle in virtual-desktop pixels: Left/Top inclusive, Right/Bottom
// exclusive, so a monitor at (0, 0) of 1920x1080 is {0, 0, 1920, 1080}.
struct Rect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;

  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace velto::base
