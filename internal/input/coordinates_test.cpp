/*
 * Checks the mapping from fractions to absolute coordinates against a table of fixed results, then
 * sends every column of three desktops there and back. The expected numbers depend on two
 * roundings, first to a pixel and then to the absolute range, so a change to either can show up
 * here.
 */
#include "internal/input/coordinates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto::input {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A 1280x1024 monitor left of a 1920x1080 primary.
const base::Rect kPrimary{0, 0, 1920, 1080};
const base::Rect kLeftMonitor{-1280, 0, 0, 1024};
// This is 3200 pixels wide, so offsets are divided by 3199: the primary's first pixel lies 1280
// in, and 65535 * 1280 / 3199 = 26222.2 gives 26222.
const base::Rect kTwoMonitorDesktop{-1280, 0, 1920, 1080};

TEST(AbsoluteCoordinatesTest, MapsFractionsOntoTheDesktop) {
  struct Case {
    const char* name;
    base::Rect bounds, desktop;
    double x, y;
    AbsolutePoint want;
  };
  // For the centre in y, round(1079 * 0.5) = 540, and 65535 * 540 / 1079 = 32797.9 gives 32798.
  const Case cases[] = {
      // round(1919 * 0.5) = 960 (half away from zero); round(65535 * 960 / 1919).
      {"single monitor centre", kPrimary, kPrimary, 0.5, 0.5, {32785, 32798}},
      {"single monitor corners", kPrimary, kPrimary, 0, 1, {0, 65535}},
      {"left monitor first pixel", kLeftMonitor, kTwoMonitorDesktop, 0, 0, {0, 0}},
      // Pixel -1 of a 3200-pixel desktop starting at -1280.
      {"left monitor last pixel", kLeftMonitor, kTwoMonitorDesktop, 1, 0, {26202, 0}},
      {"primary right of a left monitor", kPrimary, kTwoMonitorDesktop, 0, 0, {26222, 0}},
      {"NaN and infinities count as 0", kPrimary, kPrimary, kNaN, kInf, {0, 0}},
      {"negative infinity counts as 0", kPrimary, kPrimary, -kInf, 0, {0, 0}},
      {"outside 0...1 is clamped to the edge", kPrimary, kPrimary, -0.5, 7, {0, 65535}},
      {"empty bounds mean the desktop", {}, kPrimary, 0.5, 0.5, {32785, 32798}},
      {"inverted bounds mean the desktop", {10, 10, 5, 20}, kPrimary, 1, 1, {65535, 65535}},
      {"empty desktop", kPrimary, {}, 0.5, 0.5, {0, 0}},
      {"one-pixel-wide desktop", {0, 0, 1, 1080}, {0, 0, 1, 1080}, 1, 1, {0, 65535}},
      {"bounds beyond the desktop are clamped", {2000, 0, 2100, 100}, kPrimary, 1, 0, {65535, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AbsoluteCoordinates(c.bounds, c.desktop, c.x, c.y), c.want) << c.name;
  }
}

TEST(AbsoluteCoordinatesTest, PixelFromAbsoluteInvertsEveryPixel) {
  for (const base::Rect& desktop :
       {kTwoMonitorDesktop, base::Rect{0, 0, 2, 2}, base::Rect{100, -50, 7780, 4270}}) {
    for (int x = desktop.Left; x < desktop.Right; ++x) {
      // AbsoluteCoordinates multiplies by the same width less one and rounds, so pixel -1 of the
      // wide desktop, 1279 / 3199, comes back as offset 1279.
      double f = static_cast<double>(x - desktop.Left) / (desktop.Width() - 1);
      AbsolutePoint point = AbsoluteCoordinates(desktop, desktop, f, 0);
      ASSERT_EQ(PixelFromAbsolute(desktop, point).X, x) << "desktop starting at " << desktop.Left;
    }
  }
  // A desktop of one pixel has just one answer, so even the largest coordinates give its start.
  EXPECT_EQ(PixelFromAbsolute({5, 7, 6, 8}, {65535, 65535}), (PixelPoint{5, 7}));
}

}  // namespace
}  // namespace velto::input
