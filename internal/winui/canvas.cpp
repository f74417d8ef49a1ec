/*
 * Maps text styles to fonts, handles NULs in strings, and composes cards and buttons from the box
 * and text primitives a derived canvas supplies. Rounded and Button read the current theme at each
 * call, so nothing about it is cached here. A non-primary button goes through Rounded and so
 * shares its light-theme outline.
 */
#include "internal/winui/canvas.h"

namespace velto::winui {

FontSpec FontOf(FontStyle style) {
  switch (style) {
    case FontStyle::Normal:
      return {"Microsoft YaHei UI", 13, 400};
    case FontStyle::Small:
      return {"Microsoft YaHei UI", 11, 400};
    case FontStyle::Button:
      return {"Microsoft YaHei UI", 13, 600};
    case FontStyle::Brand:
      return {"Microsoft YaHei UI", 25, 700};
    case FontStyle::Mono:
      return {"Consolas", 26, 600};
    case FontStyle::Pin:
      return {"Consolas", 23, 600};
  }
  return {"Microsoft YaHei UI", 13, 400};
}

std::string WithoutNul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

std::string NulAsReplacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      // The UTF-8 form of U+FFFD takes three bytes, so the result may outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Canvas::Rounded(const Rect& r, Color color) {
  const Theme& theme = CurrentTheme();
  Rect box = r;
  if (color == theme.card && theme.name == "light") {
    // The border box must be drawn first: the card, inset by one unit on each side, then covers
    // all but its rim.
    RoundedBox(r, theme.border);
    box = Rect{r.x + 1, r.y + 1, r.w - 2, r.h - 2};
  }
  RoundedBox(box, color);
}

void Canvas::Button(std::string_view label, const Rect& r, bool primary) {
  const Theme& theme = CurrentTheme();
  Color labelColor = theme.text;
  if (!primary) {
    Rounded(r, theme.card);
  } else if (theme.name == "light") {
    RoundedBox(r, theme.accent);
    RoundedBox(Rect{r.x + 1, r.y + 1, r.w - 2, r.h - 2}, theme.selection);
  } else {
    RoundedBox(r, theme.accent);
    labelColor = theme.accentText;
  }
  Text(label, FontStyle::Button, r, labelColor, TextAlign::Centre);
}

}  // namespace velto::winui
