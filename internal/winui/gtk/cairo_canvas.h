// The canvas on cairo and pango. GTK draws every window into its own back
// buffer and shows it at once, so painting through this canvas never
// flickers; fonts are resolved once per DPI.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <array>
#include <memory>

#include "internal/winui/canvas.h"

namespace velto::winui::gtk {

// The six styles' font descriptions at one DPI.
class FontSet {
 public:
  explicit FontSet(int dpi);
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  int Dpi() const { return dpi_; }
  const PangoFontDescription* Get(FontStyle style) const;

 private:
  int dpi_;
  std::array<PangoFontDescription*, 6> fonts_{};
};

// The face that stands for a face name of the layouts.
const char* LocalFace(std::string_view face);

class CairoCanvas final : public Canvas {
 public:
  // cr draws in device pixels; fonts must be at the canvas's DPI.
  CairoCanvas(cairo_t* cr, const FontSet& fonts);
  ~CairoCanvas() override;

  int Dpi() const override { return fonts_.Dpi(); }
  void Fill(const Rect& r, Color color) override;
  void FillPixels(const Rect& pixels, Color color) override;
  void Text(std::string_view text, FontStyle style, const Rect& r, Color color,
            TextAlign align) override;
  void Paragraph(std::string_view text, FontStyle style, const Rect& r, Color color) override;
  void Image(const ImageView& image, const Rect& pixels) override;

  // Glyphs of the last text the fonts had none for (tests: a missing CJK
  // face shows as boxes).
  int UnknownGlyphs() const { return unknownGlyphs_; }

 protected:
  void RoundedBox(const Rect& r, Color color) override;

 private:
  void setColor(Color color);
  PangoLayout* layout(std::string_view text, FontStyle style);

  cairo_t* cr_;
  const FontSet& fonts_;
  PangoLayout* layout_ = nullptr;
  int unknownGlyphs_ = 0;
};

}  // namespace velto::winui::gtk
