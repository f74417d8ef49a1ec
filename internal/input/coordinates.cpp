/*
 * Converts between monitor fractions, absolute coordinates and desktop pixels, one axis at a time.
 * A fraction first picks a whole pixel, which is then scaled over the desktop's size less one, so
 * both ends of the range fall on real pixels and the way back can round to the same pixel.
 */
#include "internal/input/coordinates.h"

#include <algorithm>
#include <cmath>

namespace velto::input {
namespace {

// One axis: bounds start/size, desktop start/size, fraction.
int32_t absoluteAxis(int boundsStart, int boundsSize, int desktopStart, int desktopSize, double f) {
  // std::clamp would let NaN through, and converting that to an integer is undefined.
  if (!std::isfinite(f)) f = 0;
  f = std::clamp(f, 0.0, 1.0);
  // std::round rounds halves away from zero, which puts 0.5 of an even-sized
  // monitor on the right-hand middle pixel.
  double pixel = boundsStart + std::round(std::max(boundsSize - 1, 0) * f);
  if (desktopSize <= 1) return 0;
  double n = std::round(kAbsoluteMax * (pixel - desktopStart) / (desktopSize - 1.0));
  // Pixel 2099 on a 1920-pixel desktop starting at 0 gives 71682, which the clamp lowers to 65535.
  return static_cast<int32_t>(std::clamp(n, 0.0, static_cast<double>(kAbsoluteMax)));
}

int pixelAxis(int desktopStart, int desktopSize, int32_t n) {
  if (desktopSize <= 1) return desktopStart;
  double clamped = std::clamp(n, 0, kAbsoluteMax);
  // On a desktop 3200 wide from -1280, 26202 gives round(1279.01) = 1279, hence pixel -1.
  return desktopStart + static_cast<int>(std::round(clamped * (desktopSize - 1.0) / kAbsoluteMax));
}

}  // namespace

AbsolutePoint AbsoluteCoordinates(const base::Rect& bounds, const base::Rect& desktop, double x,
                                  double y) {
  if (desktop.Left >= desktop.Right || desktop.Top >= desktop.Bottom) return {};
  base::Rect b = bounds;
  if (b.Left >= b.Right || b.Top >= b.Bottom) b = desktop;
  return {absoluteAxis(b.Left, b.Width(), desktop.Left, desktop.Width(), x),
          absoluteAxis(b.Top, b.Height(), desktop.Top, desktop.Height(), y)};
}

PixelPoint PixelFromAbsolute(const base::Rect& desktop, AbsolutePoint point) {
  return {pixelAxis(desktop.Left, desktop.Width(), point.X),
          pixelAxis(desktop.Top, desktop.Height(), point.Y)};
}

}  // namespace velto::input
