// A window over the whole Windows desktop showing a fixed tiled picture, so
// that a test can tell a right picture of the desktop from a wrong one: a
// 64x64 tile of a triangle and a bar, light blue on dark blue (the tile the
// Linux end-to-end tests draw on the X root window). Prints "ready" once the
// window is painted; ends when closed or interrupted.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTile = 64;
constexpr COLORREF kForeground = RGB(0xa0, 0xb8, 0xe8);
constexpr COLORREF kBackground = RGB(0x30, 0x60, 0xc0);

bool inShape(int x, int y) { return (x < y && y < 40) || (x >= 48 && y >= 8 && y < 56); }

HBRUSH tileBrush() {
  std::vector<uint32_t> pixels(kTile * kTile);
  for (int y = 0; y < kTile; ++y) {
    for (int x = 0; x < kTile; ++x) {
      const COLORREF c = inShape(x, y) ? kForeground : kBackground;
      pixels[y * kTile + x] = (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
    }
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kTile;
  info.bmiHeader.biHeight = -kTile;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap =
      CreateDIBitmap(screen, &info.bmiHeader, CBM_INIT, pixels.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  HBRUSH brush = CreatePatternBrush(bitmap);
  DeleteObject(bitmap);
  return brush;
}

HBRUSH brush = nullptr;
bool announced = false;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT all;
      GetClientRect(window, &all);
      // The brush's origin is the window's, which sits at the desktop's.
      FillRect(dc, &all, brush);
      EndPaint(window, &paint);
      if (!announced) {
        announced = true;
        std::printf("ready\n");
        std::fflush(stdout);
      }
      return 0;
    }
    case WM_SETCURSOR:
      // No cursor shape of its own over the picture.
      SetCursor(nullptr);
      return TRUE;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int main() {
  brush = tileBrush();
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"VeltoTestPattern";
  if (!RegisterClassW(&windowClass)) return 1;
  HWND window = CreateWindowExW(WS_EX_TOPMOST, windowClass.lpszClassName, L"Velto test pattern",
                                WS_POPUP | WS_VISIBLE, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                                GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                                windowClass.hInstance, nullptr);
  if (!window) return 1;
  UpdateWindow(window);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
