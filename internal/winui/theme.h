// The two colour themes of the desktop UI, the one current theme of the
// process, and the rule that turns layout units (1/96 inch) into pixels.
//
// Colours are 0xRRGGBB. Everything here belongs to the UI thread: the current
// theme is read whenever a window draws and needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velto::winui {

using Color = std::uint32_t;  // 0xRRGGBB

struct Theme {
  std::string_view name;  // "dark" or "light"
  Color background;
  Color sidebar;
  Color card;
  Color border;
  Color text;
  Color muted;
  Color accent;
  Color accentBlue;
  Color accentText;
  Color selection;
  Color input;
  Color dialog;
  Color dialogText;
  Color error;
  Color warning;
  Color disabled;
  Color remoteBackground;
  Color remoteTab;
  Color remoteActiveTab;
  Color dangerBackground;
};

extern const Theme kDarkTheme;
extern const Theme kLightTheme;

// The 40 colours of both themes: the twenty of "dark" in field order, then
// the twenty of "light". A canvas prepares one paint for each distinct value
// so that a theme switch never has to create anything.
std::array<Color, 40> ThemeColors();

// Only the exact name "light" selects the light theme; every other name
// ("", "Light", "dark", anything) selects the dark one.
const Theme& ThemeByName(std::string_view name);

// The process's current theme ("dark" until something switches it).
const Theme& CurrentTheme();

// Makes the named theme current. Returns false (and changes nothing) when
// that theme is already current, so callers redraw only on a real change.
bool SetCurrentTheme(std::string_view name);

// scale(v) = (v * dpi + 48) / 96, truncating toward zero.
constexpr int Scale(int v, int dpi) { return (v * dpi + 48) / 96; }

// A pixel coordinate back to layout units (mouse positions), truncating.
constexpr int Unscale(int p, int dpi) { return dpi > 0 ? p * 96 / dpi : p; }

// A rectangle in layout units or pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A layout rectangle in pixels: the right and bottom edges are scaled from
// the sums x + w and y + h, so adjacent boxes never leave a gap or overlap.
constexpr Rect ScaleRect(const Rect& r, int dpi) {
  const int left = Scale(r.x, dpi);
  const int top = Scale(r.y, dpi);
  return Rect{left, top, Scale(r.x + r.w, dpi) - left, Scale(r.y + r.h, dpi) - top};
}

}  // namespace velto::winui
