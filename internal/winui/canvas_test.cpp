/*
 * Checks unit scaling, theme selection and the composed drawing of cards and buttons. The canvas
 * tests draw on a RecordingCanvas and inspect the recorded calls in order, since a box drawn later
 * covers an earlier one. The current theme is shared between tests, so those that change it hold a
 * ThemeGuard.
 */
#include "internal/winui/canvas.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/winui/recording_canvas.h"
#include "internal/winui/theme.h"

namespace velto::winui {
namespace {

// Puts the dark theme back when a test's scope ends, even after a failed ASSERT returns early, so
// later tests start from the same theme.
struct ThemeGuard {
  ~ThemeGuard() { SetCurrentTheme("dark"); }
};

TEST(ScaleTest, RoundsHalfUpAndScalesEdgesFromSums) {
  struct Case {
    int v, dpi, want;
  };
  // The wanted value is v * dpi / 96 rounded half up: 3 at 144 is 4.5 and gives 5, 13 at 120 is
  // 16.25 and gives 16, and 1 at 47 is just under a half and gives 0.
  for (const Case& c : {Case{0, 96, 0}, Case{13, 96, 13}, Case{1, 144, 2}, Case{2, 144, 3},
                        Case{3, 144, 5}, Case{13, 120, 16}, Case{13, 144, 20},
                        Case{1180, 192, 2360}, Case{1, 72, 1}, Case{1, 48, 1}, Case{1, 47, 0}}) {
    EXPECT_EQ(Scale(c.v, c.dpi), c.want) << c.v << " at " << c.dpi;
  }
  // (1, 1, 1, 1) at 144 DPI: left 2, top 2, right scale(2) = 3, bottom 3.
  EXPECT_EQ(ScaleRect(Rect{1, 1, 1, 1}, 144), (Rect{2, 2, 1, 1}));
  // Two boxes side by side stay side by side at any DPI.
  for (int dpi : {96, 120, 144, 168, 192}) {
    // At 120 DPI the shared edge 12 becomes 15 for both boxes. Scaling the width 7 by itself would
    // give 9 after a left edge of 6, which also makes 15, but such sums can drift apart at other
    // scales.
    const Rect a = ScaleRect(Rect{5, 0, 7, 1}, dpi);
    const Rect b = ScaleRect(Rect{12, 0, 7, 1}, dpi);
    EXPECT_EQ(a.x + a.w, b.x) << dpi;
  }
  EXPECT_EQ(Unscale(149, 144), 99);
  EXPECT_EQ(Unscale(1179, 96), 1179);
}

TEST(ThemeTest, OnlyTheExactNameLightSelectsTheLightTheme) {
  ThemeGuard guard;
  for (const char* name : {"", "dark", "Light", "LIGHT", " light", "light ", "anything"}) {
    EXPECT_EQ(ThemeByName(name).name, "dark") << '"' << name << '"';
  }
  EXPECT_EQ(ThemeByName("light").name, "light");

  EXPECT_EQ(CurrentTheme().name, "dark");
  EXPECT_FALSE(SetCurrentTheme("Light")) << "already dark: nothing to redraw";
  EXPECT_TRUE(SetCurrentTheme("light"));
  EXPECT_EQ(CurrentTheme().background, 0xF4F6FAu);
  EXPECT_FALSE(SetCurrentTheme("light"));
  // An unknown name falls back to dark, which is a change here because light was current.
  EXPECT_TRUE(SetCurrentTheme("x"));
  EXPECT_EQ(CurrentTheme().name, "dark");
}

TEST(ThemeTest, ColourListIsDarkThenLightInFieldOrder) {
  const auto colors = ThemeColors();
  // Each theme fills 20 entries, so a field at index i in dark is at i + 20 in light: Accent is at
  // 6 and 26.
  EXPECT_EQ(colors[0], 0x0D1017u);   // dark Background
  EXPECT_EQ(colors[6], 0x2DD4BFu);   // dark Accent
  EXPECT_EQ(colors[19], 0x39232Cu);  // dark DangerBackground
  EXPECT_EQ(colors[20], 0xF4F6FAu);  // light Background
  EXPECT_EQ(colors[26], 0x0D9488u);  // light Accent
  EXPECT_EQ(colors[39], 0xFFE4E6u);  // light DangerBackground
  // Equal colours share one paint: both themes' Card and Input, and more.
  EXPECT_LT(std::set<Color>(colors.begin(), colors.end()).size(), colors.size());
}

TEST(CanvasTest, LightCardsGetAnOutlineAndButtonsFollowTheTheme) {
  ThemeGuard guard;
  // At 96 DPI one layout unit is one pixel, so the recorded pixel rectangles can be compared with
  // the layout numbers directly.
  RecordingCanvas canvas(96);
  using Op = RecordingCanvas::Op;

  canvas.Rounded(Rect{10, 10, 100, 40}, kDarkTheme.card);
  ASSERT_EQ(canvas.Calls().size(), 1u);
  EXPECT_EQ(canvas.Calls()[0].color, kDarkTheme.card);

  SetCurrentTheme("light");
  canvas.Clear();
  canvas.Rounded(Rect{10, 10, 100, 40}, kLightTheme.card);
  ASSERT_EQ(canvas.Calls().size(), 2u);
  EXPECT_EQ(canvas.Calls()[0].color, kLightTheme.border);
  EXPECT_EQ(canvas.Calls()[0].pixels, (Rect{10, 10, 100, 40}));
  EXPECT_EQ(canvas.Calls()[1].color, kLightTheme.card);
  EXPECT_EQ(canvas.Calls()[1].pixels, (Rect{11, 11, 98, 38}));

  struct Case {
    const char* theme;
    bool primary;
    std::vector<Color> boxes;
    Color label;
  };
  for (const Case& c : {
           Case{"dark", false, {kDarkTheme.card}, kDarkTheme.text},
           Case{"dark", true, {kDarkTheme.accent}, kDarkTheme.accentText},
           Case{"light", false, {kLightTheme.border, kLightTheme.card}, kLightTheme.text},
           Case{"light", true, {kLightTheme.accent, kLightTheme.selection}, kLightTheme.text},
       }) {
    SetCurrentTheme(c.theme);
    canvas.Clear();
    canvas.Button("连接", Rect{0, 0, 90, 32}, c.primary);
    std::vector<Color> boxes;
    for (const auto& call : canvas.Calls()) {
      if (call.op == Op::Rounded) boxes.push_back(call.color);
    }
    EXPECT_EQ(boxes, c.boxes) << c.theme << " primary=" << c.primary;
    const auto* label = canvas.FindText("连接");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->color, c.label);
    EXPECT_EQ(label->style, FontStyle::Button);
    EXPECT_EQ(label->align, TextAlign::Centre);
  }
}

TEST(CanvasTest, TextsLoseTheirNulCharacters) {
  RecordingCanvas canvas;
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end after the a.
  canvas.Text(std::string("a\0b", 3), FontStyle::Normal, Rect{0, 0, 10, 10}, 0, TextAlign::Left);
  ASSERT_EQ(canvas.Calls().size(), 1u);
  EXPECT_EQ(canvas.Calls()[0].text, "ab");
}

}  // namespace
}  // namespace velto::winui
