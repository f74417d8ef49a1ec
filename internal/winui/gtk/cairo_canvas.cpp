/*
 * Draws text, boxes and pictures of the portable layouts through cairo and Pango. Most calls take
 * layout units and scale them by the font set's DPI, while FillPixels and Image take device
 * pixels. One Pango layout is created at the first text and reused, so each text call sets its
 * width, height, wrapping, ellipsis and alignment anew. Clips and transforms sit between
 * cairo_save and cairo_restore and do not reach the next call.
 */
#include "internal/winui/gtk/cairo_canvas.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velto::winui::gtk {

const char* LocalFace(std::string_view face) {
  if (face == "Consolas") return "DejaVu Sans Mono, Noto Sans Mono CJK SC, monospace";
  return "Noto Sans CJK SC, Noto Sans, sans-serif";
}

// Style values 0 to 5 index the array here and in Get, so another style needs a larger array and
// loop bound.
FontSet::FontSet(int dpi) : dpi_(dpi) {
  for (int i = 0; i < 6; ++i) {
    const FontSpec spec = FontOf(static_cast<FontStyle>(i));
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, LocalFace(spec.face));
    // Pango's weights use the customary numbers (400 normal, 700 bold), so the value can be cast
    // directly.
    pango_font_description_set_weight(font, static_cast<PangoWeight>(spec.weight));
    // The size is the character height, as the layouts give it: the em size
    // in device pixels.
    pango_font_description_set_absolute_size(font, Scale(spec.size, dpi) * PANGO_SCALE);
    fonts_[i] = font;
  }
}

FontSet::~FontSet() {
  for (PangoFontDescription* font : fonts_) pango_font_description_free(font);
}

const PangoFontDescription* FontSet::Get(FontStyle style) const {
  return fonts_[static_cast<size_t>(style)];
}

CairoCanvas::CairoCanvas(cairo_t* cr, const FontSet& fonts) : cr_(cr), fonts_(fonts) {}

CairoCanvas::~CairoCanvas() {
  // The layout is still null if no text was drawn, and g_object_unref does not accept null.
  if (layout_) g_object_unref(layout_);
}

// The colour is 0xRRGGBB: 0xFF8000 gives red 1.0, green about 0.5 and blue 0.
void CairoCanvas::setColor(Color color) {
  cairo_set_source_rgb(cr_, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                       (color & 0xFF) / 255.0);
}

void CairoCanvas::Fill(const Rect& r, Color color) { FillPixels(ScaleRect(r, Dpi()), color); }

void CairoCanvas::FillPixels(const Rect& px, Color color) {
  if (px.w <= 0 || px.h <= 0) return;
  setColor(color);
  cairo_rectangle(cr_, px.x, px.y, px.w, px.h);
  cairo_fill(cr_);
}

PangoLayout* CairoCanvas::layout(std::string_view text, FontStyle style) {
  if (!layout_) layout_ = pango_cairo_create_layout(cr_);
  // Pango takes only valid UTF-8; texts from peers may hold anything.
  const std::string clean = WithoutNul(text);
  gchar* valid = g_utf8_make_valid(clean.data(), static_cast<gssize>(clean.size()));
  // Length -1 reads up to the first NUL, so an embedded one would cut the text short; that is why
  // they are removed first. Pango copies the string, so it can be freed at once.
  pango_layout_set_text(layout_, valid, -1);
  g_free(valid);
  pango_layout_set_font_description(layout_, fonts_.Get(style));
  return layout_;
}

void CairoCanvas::Text(std::string_view text, FontStyle style, const Rect& r, Color color,
                       TextAlign align) {
  const Rect px = ScaleRect(r, Dpi());
  if (px.w <= 0 || px.h <= 0) return;
  PangoLayout* l = layout(text, style);
  pango_layout_set_width(l, px.w * PANGO_SCALE);
  pango_layout_set_height(l, 0);  // one line
  pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(l, align == TextAlign::Centre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  unknownGlyphs_ = pango_layout_get_unknown_glyphs_count(l);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(l, nullptr, &logical);
  cairo_save(cr_);
  cairo_rectangle(cr_, px.x, px.y, px.w, px.h);
  cairo_clip(cr_);
  setColor(color);
  // Centres the line vertically: 18 pixels of text in a box of 30 start 6 below its top. Text
  // taller than the box gets a negative offset, and the clip trims it at both ends.
  cairo_move_to(cr_, px.x, px.y + (px.h - logical.height) / 2);
  pango_cairo_show_layout(cr_, l);
  cairo_restore(cr_);
}

void CairoCanvas::Paragraph(std::string_view text, FontStyle style, const Rect& r, Color color) {
  const Rect px = ScaleRect(r, Dpi());
  if (px.w <= 0 || px.h <= 0) return;
  PangoLayout* l = layout(text, style);
  pango_layout_set_width(l, px.w * PANGO_SCALE);
  // A positive height limits the layout to the lines that fit, with the ellipsis on the last one.
  pango_layout_set_height(l, px.h * PANGO_SCALE);
  pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
  unknownGlyphs_ = pango_layout_get_unknown_glyphs_count(l);
  cairo_save(cr_);
  cairo_rectangle(cr_, px.x, px.y, px.w, px.h);
  cairo_clip(cr_);
  setColor(color);
  cairo_move_to(cr_, px.x, px.y);
  pango_cairo_show_layout(cr_, l);
  cairo_restore(cr_);
}

void CairoCanvas::Image(const ImageView& image, const Rect& px) {
  if (!image.pixels || image.width <= 0 || image.height <= 0 || px.w <= 0 || px.h <= 0) return;
  // The surface borrows the caller's pixels without copying, so they must stay valid until the
  // drawing is done. They are only read, which makes the const_cast harmless.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(image.pixels), CAIRO_FORMAT_ARGB32, image.width, image.height,
      image.stride);
  cairo_save(cr_);
  cairo_rectangle(cr_, px.x, px.y, px.w, px.h);
  cairo_clip(cr_);
  // Composed over white, as the pictures (QR codes) are meant to be seen.
  cairo_set_source_rgb(cr_, 1, 1, 1);
  cairo_paint(cr_);
  // Translation comes before scaling; the other way round, the offset would be scaled too.
  cairo_translate(cr_, px.x, px.y);
  cairo_scale(cr_, static_cast<double>(px.w) / image.width,
              static_cast<double>(px.h) / image.height);
  cairo_set_source_surface(cr_, source, 0, 0);
  // Filter and extend belong to the pattern created by the call above, so they must be set after
  // it.
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  // Edge pixels reach the edge: without it a stretched picture fades out
  // towards its border.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(source);
}

// The radius is also capped at half the width and height so that opposite corners never overlap: a
// box 6 pixels high gets at most 3.
void CairoCanvas::RoundedBox(const Rect& r, Color color) {
  const Rect px = ScaleRect(r, Dpi());
  if (px.w <= 0 || px.h <= 0) return;
  // Corner ellipses of scale(10) x scale(10): radius half of that.
  const double radius = std::min({Scale(10, Dpi()) / 2.0, px.w / 2.0, px.h / 2.0});
  const double x = px.x, y = px.y, w = px.w, h = px.h;
  // Starts afresh, so no line is drawn from an earlier current point to the first arc. Cairo then
  // joins the arcs with the straight edges.
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr_, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr_, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr_, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
  setColor(color);
  cairo_fill(cr_);
}

}  // namespace velto::winui::gtk
