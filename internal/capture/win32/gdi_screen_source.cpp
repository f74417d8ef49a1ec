/*
 * Lists the desktop's monitors and copies one monitor's picture through GDI into memory the caller
 * can read. Prepare builds a memory device context with a monitor-sized bitmap selected into it,
 * each Grab blits the screen into that bitmap and returns its pixels, and Release undoes Prepare.
 * Each handle is stored in a member as soon as it exists, so Release can also clean up after a
 * Prepare that stopped halfway. Prepare overwrites those members, so a Release must come between
 * two Prepares.
 */
#include "internal/capture/win32/gdi_screen_source.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velto::capture::win32 {

namespace {

base::Error failed(const char* operation) {
  return base::MakeError(std::string(operation) + " failed");
}

// The device name as UTF-8 (it is plain ASCII in practice, "\\.\DISPLAY1").
std::string narrow(const wchar_t* text) {
  // With length -1 the size counts the terminating zero: the 12 characters of \\.\DISPLAY1 give
  // 13, cut back to 12 below. Size 0 means failure and 1 an empty name; both return an empty
  // string.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size) - 1);
  return out;
}

struct Enumeration {
  std::vector<MonitorInfo> monitors;
  base::Error error;
};

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM user) {
  auto* enumeration = reinterpret_cast<Enumeration*>(user);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) {
    enumeration->error = failed("GetMonitorInfoW");
    return FALSE;
  }
  const RECT& r = info.rcMonitor;
  if (r.left >= r.right || r.top >= r.bottom) return TRUE;
  MonitorInfo entry;
  entry.Name = narrow(info.szDevice);
  // Desktop coordinates, negative for a monitor left of or above the primary: left -1920 and right
  // 0 give Left -1920 and Width 1920.
  entry.Left = r.left;
  entry.Top = r.top;
  entry.Width = r.right - r.left;
  entry.Height = r.bottom - r.top;
  entry.Primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  enumeration->monitors.push_back(std::move(entry));
  return TRUE;
}

// Source copy plus CAPTUREBLT, so that layered (translucent) windows are in
// the picture too.
constexpr DWORD kCaptureRop = SRCCOPY | CAPTUREBLT;

class GdiScreenSource final : public ScreenSource {
 public:
  ~GdiScreenSource() override { (void)Release(); }

  base::Result<std::vector<MonitorInfo>> EnumerateMonitors() override {
    // The record lives on this stack frame for the whole synchronous
    // enumeration, so the callback reaches it through its user value.
    Enumeration enumeration;
    BOOL ok =
        EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&enumeration));
    // A callback that returns FALSE also makes EnumDisplayMonitors return zero, so its more exact
    // error is looked at first.
    if (enumeration.error) return enumeration.error;
    if (!ok) return failed("EnumDisplayMonitors");
    if (enumeration.monitors.empty()) return base::MakeError("no desktop monitors available");
    return std::move(enumeration.monitors);
  }

  base::Error Prepare(const MonitorInfo& monitor) override {
    monitor_ = monitor;
    screenDC_ = GetDC(nullptr);
    if (!screenDC_) return failed("GetDC");
    memoryDC_ = CreateCompatibleDC(screenDC_);
    if (!memoryDC_) return failed("CreateCompatibleDC");
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = monitor.Width;
    info.bmiHeader.biHeight = -monitor.Height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info_ = info;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(screenDC_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap_) return failed("CreateDIBSection");
    bits_ = static_cast<const uint8_t*>(bits);
    HGDIOBJ previous = SelectObject(memoryDC_, bitmap_);
    if (!previous || previous == HGDI_ERROR) return failed("SelectObject");
    previous_ = previous;
    return base::Error();
  }

  base::Result<const uint8_t*> Grab() override {
    if (!memoryDC_ || !bitmap_) return base::MakeError("capture not prepared");
    // screenDC_ spans the whole desktop, so the monitor's offset selects its part, which lands at
    // 0,0 of the bitmap.
    if (!BitBlt(memoryDC_, 0, 0, monitor_.Width, monitor_.Height, screenDC_, monitor_.Left,
                monitor_.Top, kCaptureRop)) {
      return failed("BitBlt");
    }
    // GDI may batch drawing calls; without the flush the caller could read the bitmap's memory
    // before the blit has reached it.
    if (!GdiFlush()) return failed("GdiFlush");
    if (bits_) return bits_;
    return readBits();
  }

  base::Error Release() override {
    std::vector<base::Error> errors;
    // A bitmap must not be deleted while selected into a context, so the old one goes back first
    // and the context is deleted before the bitmap.
    if (previous_ && memoryDC_) {
      HGDIOBJ restored = SelectObject(memoryDC_, previous_);
      if (!restored || restored == HGDI_ERROR) errors.push_back(failed("SelectObject restore"));
    }
    if (memoryDC_ && !DeleteDC(memoryDC_)) errors.push_back(failed("DeleteDC"));
    if (bitmap_ && !DeleteObject(bitmap_)) errors.push_back(failed("DeleteObject"));
    if (screenDC_ && !ReleaseDC(nullptr, screenDC_)) errors.push_back(failed("ReleaseDC"));
    // Cleared even after errors, so a second Release does nothing and Grab reports that nothing is
    // prepared.
    screenDC_ = nullptr;
    memoryDC_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    pixels_.clear();
    pixels_.shrink_to_fit();
    return base::Join(errors);
  }

 private:
  // When the system gave no pointer to the section's memory: deselect the
  // bitmap, copy its lines out, select it again.
  base::Result<const uint8_t*> readBits() {
    size_t size = static_cast<size_t>(monitor_.Width) * static_cast<size_t>(monitor_.Height) * 4;
    if (pixels_.size() != size) pixels_.assign(size, 0);
    // GetDIBits requires a bitmap that is not selected into a context.
    HGDIOBJ deselected = SelectObject(memoryDC_, previous_);
    if (!deselected || deselected == HGDI_ERROR) return failed("SelectObject deselect");
    // A copy, because GetDIBits may write to the header it gets; info_ keeps the negative height
    // that asks for top-down rows.
    BITMAPINFO info = info_;
    int lines = GetDIBits(memoryDC_, bitmap_, 0, static_cast<UINT>(monitor_.Height), pixels_.data(),
                          &info, DIB_RGB_COLORS);
    HGDIOBJ reselected = SelectObject(memoryDC_, bitmap_);
    if (!reselected || reselected == HGDI_ERROR) {
      // Later blits would miss the deselected bitmap, so everything is released and Grab fails
      // until Prepare runs again.
      return base::Join({failed("SelectObject reselect"), Release()});
    }
    if (lines != monitor_.Height) return failed("GetDIBits");
    return static_cast<const uint8_t*>(pixels_.data());
  }

  MonitorInfo monitor_;
  HDC screenDC_ = nullptr;
  HDC memoryDC_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  BITMAPINFO info_{};
  const uint8_t* bits_ = nullptr;
  std::vector<uint8_t> pixels_;
};

}  // namespace

std::unique_ptr<ScreenSource> NewGdiScreenSource() { return std::make_unique<GdiScreenSource>(); }

}  // namespace velto::capture::win32
