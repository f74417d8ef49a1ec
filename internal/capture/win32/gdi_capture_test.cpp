// The GDI screen against the real desktop (under Wine in CI): the monitors
// are listed with a primary one, and a window painted in a known colour is in
// the grabbed pixels at its place, frame after frame and after a release.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "internal/capture/capturer.h"
#include "internal/capture/win32/gdi_screen_source.h"
#include "internal/protocol/presets.h"

namespace velto::capture::win32 {
namespace {

// A borderless top-most window filled with one colour, kept painted by its
// own message loop on this thread.
class ColourWindow {
 public:
  ColourWindow(RECT area, COLORREF colour) {
    brush_ = CreateSolidBrush(colour);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = brush_;
    wc.lpszClassName = L"VeltoCaptureTestWindow";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP,
                              area.left, area.top, area.right - area.left, area.bottom - area.top,
                              nullptr, nullptr, wc.hInstance, nullptr);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    UpdateWindow(window_);
    pump();
  }
  ~ColourWindow() {
    DestroyWindow(window_);
    DeleteObject(brush_);
  }
  void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  bool ok() const { return window_ != nullptr; }

 private:
  HBRUSH brush_ = nullptr;
  HWND window_ = nullptr;
};

uint32_t pixelAt(const uint8_t* pixels, int width, int x, int y) {
  const uint8_t* p = pixels + (static_cast<size_t>(y) * width + x) * 4;
  return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

TEST(GdiCapture, MonitorsHaveAPrimaryWithAnArea) {
  auto source = NewGdiScreenSource();
  auto monitors = source->EnumerateMonitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().Message();
  ASSERT_FALSE(monitors->empty());
  int primaries = 0;
  for (const MonitorInfo& m : *monitors) {
    EXPECT_GT(m.Width, 0);
    EXPECT_GT(m.Height, 0);
    EXPECT_FALSE(m.Name.empty());
    primaries += m.Primary ? 1 : 0;
  }
  EXPECT_EQ(primaries, 1);
}

TEST(GdiCapture, APaintedWindowIsInTheGrabbedPixels) {
  auto source = NewGdiScreenSource();
  auto monitors = source->EnumerateMonitors();
  ASSERT_TRUE(monitors.ok());
  MonitorInfo primary = (*monitors)[0];
  for (const MonitorInfo& m : *monitors) {
    if (m.Primary) primary = m;
  }
  const RECT area{primary.Left + 40, primary.Top + 30, primary.Left + 240, primary.Top + 130};
  ColourWindow window(area, RGB(0x20, 0xC0, 0x60));
  ASSERT_TRUE(window.ok());

  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(source->Prepare(primary));
    bool seen = false;
    // The window manager may take a moment to map the window.
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      window.pump();
      auto pixels = source->Grab();
      ASSERT_TRUE(pixels.ok()) << pixels.error().Message();
      seen = pixelAt(*pixels, primary.Width, 140, 80) == 0x20C060 &&
             pixelAt(*pixels, primary.Width, 41, 31) == 0x20C060;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "round " << round;
    EXPECT_FALSE(source->Release());
  }
  EXPECT_FALSE(source->Release());  // nothing prepared: harmless
}

TEST(GdiCapture, TheFactoryCapturesAFullFrame) {
  auto capturer = New();
  ASSERT_TRUE(capturer.ok()) << capturer.error().Message();
  ASSERT_FALSE((*capturer)->Monitors().empty());
  auto preset = protocol::FindPreset("hd");
  ASSERT_TRUE(preset.has_value());
  auto frame = (*capturer)->CaptureAndDiff(0, *preset, true);
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_FALSE(frame->Tiles.empty());
  auto unknown = (*capturer)->CaptureAndDiff(7, *preset, false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(ErrUnknownMonitor()));
  EXPECT_FALSE((*capturer)->Close());
}

}  // namespace
}  // namespace velto::capture::win32
