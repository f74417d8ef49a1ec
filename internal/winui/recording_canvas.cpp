/*
 * Turns drawing calls into entries of calls_, in call order, so a later entry is one drawn on top
 * of an earlier one. Rectangles given in layout units are scaled by dpi_ on the way in and pixel
 * rectangles are stored as given, which lets a reader compare them all directly.
 */
#include "internal/winui/recording_canvas.h"

namespace velto::winui {

void RecordingCanvas::Fill(const Rect& r, Color color) {
  calls_.push_back({Op::Fill, ScaleRect(r, dpi_), color, {}, {}, {}});
}

void RecordingCanvas::FillPixels(const Rect& pixels, Color color) {
  calls_.push_back({Op::Fill, pixels, color, {}, {}, {}});
}

void RecordingCanvas::Text(std::string_view text, FontStyle style, const Rect& r, Color color,
                           TextAlign align) {
  calls_.push_back({Op::Text, ScaleRect(r, dpi_), color, WithoutNul(text), style, align});
}

void RecordingCanvas::Paragraph(std::string_view text, FontStyle style, const Rect& r,
                                Color color) {
  calls_.push_back({Op::Paragraph, ScaleRect(r, dpi_), color, WithoutNul(text), style, {}});
}

void RecordingCanvas::Image(const ImageView& image, const Rect& pixels) {
  // An image without pixels or with an empty size leaves no entry at all.
  if (!image.pixels || image.width <= 0 || image.height <= 0) return;
  calls_.push_back({Op::Image, pixels, 0, {}, {}, {}});
}

void RecordingCanvas::RoundedBox(const Rect& r, Color color) {
  calls_.push_back({Op::Rounded, ScaleRect(r, dpi_), color, {}, {}, {}});
}

// The pointer leads into calls_, so recording another call or clearing the canvas can invalidate
// it.
const RecordingCanvas::Call* RecordingCanvas::FindText(std::string_view text) const {
  for (const Call& call : calls_) {
    if ((call.op == Op::Text || call.op == Op::Paragraph) && call.text == text) return &call;
  }
  return nullptr;
}

}  // namespace velto::winui
