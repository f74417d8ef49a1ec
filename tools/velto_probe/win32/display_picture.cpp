// The probe's own desktop through GDI: on Windows "-compare-display" names
// no server, the picture compared with is the screen of the session the
// probe runs in (under Wine, the X display Wine draws on).
#include <windows.h>

#include <cmath>

#include "tools/velto_probe/display_picture.h"

namespace velto::probe {

// Copies rectangles of the screen into BGRA pictures through GDI and scores how far two such
// pictures differ. Open obtains the screen's device context, the constructor records the screen
// size once, and Grab checks a rectangle against that size before copying it through a temporary
// memory bitmap. The context sits in Connection, whose destructor releases it, so it lasts as long
// as the DisplayPicture that owns it. PSNR stands apart and works on plain buffers of four bytes
// per pixel.
struct DisplayPicture::Connection {
  HDC screen = nullptr;
  ~Connection() {
    if (screen) ReleaseDC(nullptr, screen);
  }
};

DisplayPicture::DisplayPicture(std::unique_ptr<Connection> c) : connection(std::move(c)) {
  width = GetSystemMetrics(SM_CXSCREEN);
  height = GetSystemMetrics(SM_CYSCREEN);
}

DisplayPicture::~DisplayPicture() = default;

base::Result<std::unique_ptr<DisplayPicture>> DisplayPicture::Open(const std::string& display) {
  auto connection = std::make_unique<Connection>();
  connection->screen = GetDC(nullptr);
  if (!connection->screen) return base::Error::New("cannot open the desktop for " + display);
  return std::unique_ptr<DisplayPicture>(new DisplayPicture(std::move(connection)));
}

base::Result<Picture> DisplayPicture::Grab(int left, int top, int w, int h) {
  if (w <= 0 || h <= 0 || left < 0 || top < 0 || left + w > width || top + h > height) {
    return base::Error::New("rectangle " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                            std::to_string(left) + "+" + std::to_string(top) +
                            " is not inside the display's " + std::to_string(width) + "x" +
                            std::to_string(height));
  }
  HDC memory = CreateCompatibleDC(connection->screen);
  if (!memory) return base::Error::New("CreateCompatibleDC failed");
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) {
    DeleteDC(memory);
    return base::Error::New("CreateDIBSection failed");
  }
  HGDIOBJ old = SelectObject(memory, bitmap);
  const bool copied = BitBlt(memory, 0, 0, w, h, connection->screen, left, top, SRCCOPY) != 0;
  // GDI may batch drawing calls, so the copy has to be flushed before bits is read directly.
  GdiFlush();
  Picture picture;
  if (copied) {
    picture.width = w;
    picture.height = h;
    const auto* from = static_cast<const uint8_t*>(bits);
    picture.bgra.assign(from, from + static_cast<size_t>(w) * h * 4);
    // BI_RGB gives the fourth byte of a pixel no meaning; 255 makes the picture opaque.
    for (size_t i = 3; i < picture.bgra.size(); i += 4) picture.bgra[i] = 255;
  }
  // A bitmap cannot be deleted while it is selected into a context, so the old one goes back
  // first.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  if (!copied) return base::Error::New("BitBlt of the desktop failed");
  return picture;
}

// Averages the squared differences of the three colour bytes and skips the fourth. A difference of
// 5 in every channel gives 10 * log10(65025 / 25), about 34.2 dB; equal or empty pictures give 99
// in place of infinity.
double PSNR(const uint8_t* a, const uint8_t* b, size_t pixels) {
  if (pixels == 0) return 99;
  double sum = 0;
  for (size_t i = 0; i < pixels * 4; i += 4) {
    for (size_t c = 0; c < 3; ++c) {
      double d = double(a[i + c]) - double(b[i + c]);
      sum += d * d;
    }
  }
  double mse = sum / double(pixels * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace velto::probe
