// A canvas that only writes down what is drawn, for tests of the portable
// windows and for checking layouts without a display.
#pragma once

#include <string>
#include <vector>

#include "internal/winui/canvas.h"

namespace velto::winui {

class RecordingCanvas final : public Canvas {
 public:
  enum class Op { Fill, Text, Paragraph, Rounded, Image };
  struct Call {
    Op op;
    Rect pixels;  // the rectangle scaled to the canvas's DPI
    Color color = 0;
    std::string text;
    FontStyle style = FontStyle::Normal;
    TextAlign align = TextAlign::Left;
  };

  explicit RecordingCanvas(int dpi = 96) : dpi_(dpi) {}

  int Dpi() const override { return dpi_; }
  void Fill(const Rect& r, Color color) override;
  void FillPixels(const Rect& pixels, Color color) override;
  void Text(std::string_view text, FontStyle style, const Rect& r, Color color,
            TextAlign align) override;
  void Paragraph(std::string_view text, FontStyle style, const Rect& r, Color color) override;
  void Image(const ImageView& image, const Rect& pixels) override;

  const std::vector<Call>& Calls() const { return calls_; }
  // The first text call showing exactly text, or nullptr.
  const Call* FindText(std::string_view text) const;
  void Clear() { calls_.clear(); }

 protected:
  void RoundedBox(const Rect& r, Color color) override;

 private:
  int dpi_;
  std::vector<Call> calls_;
};

}  // namespace velto::winui
