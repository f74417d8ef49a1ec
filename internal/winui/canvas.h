// What every self-drawn window draws with: a few primitives in layout units
// (1/96 inch) over a back buffer that the platform shell provides. The
// portable windows draw only through this interface, so the same drawing
// code serves every toolkit and tests record it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/winui/theme.h"

namespace velto::winui {

// The six text styles. Sizes are character heights in layout units; "Microsoft
// YaHei UI" maps to a CJK sans-serif face and "Consolas" to a monospace one.
enum class FontStyle { Normal, Small, Button, Brand, Mono, Pin };

struct FontSpec {
  std::string_view face;
  int size;    // character height in layout units
  int weight;  // 400 normal, 600 semi-bold, 700 bold
};
FontSpec FontOf(FontStyle style);

enum class TextAlign { Left, Centre };

// A decoded picture: top-down rows of 32-bit pixels, blue first, with the
// colour premultiplied by alpha.
struct ImageView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

// Texts never show a NUL: it would cut them short in some toolkits.
std::string WithoutNul(std::string_view text);
// The remote window shows a NUL as U+FFFD instead, so that a name from a
// peer that holds one still shows that something is there.
std::string NulAsReplacement(std::string_view text);

class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual int Dpi() const = 0;

  // A filled rectangle in layout units.
  virtual void Fill(const Rect& r, Color color) = 0;
  // A filled rectangle in pixels (one-pixel borders and progress bars).
  virtual void FillPixels(const Rect& pixels, Color color) = 0;
  // One line, vertically centred, cut with an ellipsis when it does not fit.
  virtual void Text(std::string_view text, FontStyle style, const Rect& r, Color color,
                    TextAlign align) = 0;
  // Lines broken at words and line breaks, from the top of r (labels).
  virtual void Paragraph(std::string_view text, FontStyle style, const Rect& r, Color color) = 0;
  // A picture composed over white, stretched onto a rectangle in pixels; an
  // empty picture draws nothing.
  virtual void Image(const ImageView& image, const Rect& pixels) = 0;

  // A box with corners of 10 layout units. Light-theme cards get a one-unit
  // outline in Border, so they stand out against a white page.
  void Rounded(const Rect& r, Color color);
  // A rounded button with its label centred in the "button" style.
  void Button(std::string_view label, const Rect& r, bool primary);

 protected:
  virtual void RoundedBox(const Rect& r, Color color) = 0;
};

}  // namespace velto::winui
