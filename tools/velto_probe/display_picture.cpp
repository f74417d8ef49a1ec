/*
 * Copies part of an X display's root window into tightly packed BGRA pixels and measures how far
 * two such pictures differ. Open makes the connection, the constructor reads the screen size from
 * it once, and Grab checks each rectangle against that size. Connection is defined here, which
 * keeps Xlib out of the header.
 */
#include "tools/velto_probe/display_picture.h"

#include <bit>
#include <cmath>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto::probe {
namespace {

// One colour channel of a pixel value, scaled to 8 bits whatever the
// visual's depth.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  // Without this, the shift would be as wide as the type, which is undefined, and max would be 0
  // in the division.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  // Adding max / 2 rounds to the nearest step: 16 in a 5-bit channel gives (4080 + 15) / 31 = 132,
  // and 31 gives 255. A full 64-bit shift is undefined, hence the case for it.
  const unsigned long max = (bits >= 64) ? ~0UL : ((1UL << bits) - 1);
  return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

struct DisplayPicture::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

DisplayPicture::DisplayPicture(std::unique_ptr<Connection> c) : connection(std::move(c)) {
  Display* d = connection->display;
  width = DisplayWidth(d, DefaultScreen(d));
  height = DisplayHeight(d, DefaultScreen(d));
}

// Defined here because unique_ptr needs the complete Connection to delete it.
DisplayPicture::~DisplayPicture() = default;

base::Result<std::unique_ptr<DisplayPicture>> DisplayPicture::Open(const std::string& display) {
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(display.c_str());
  if (!connection->display) return base::Error::New("cannot open X display " + display);
  return std::unique_ptr<DisplayPicture>(new DisplayPicture(std::move(connection)));
}

// A rectangle may touch the right and bottom edges: on a display 640 wide, left 600 with w 40
// passes and w 41 is refused.
base::Result<Picture> DisplayPicture::Grab(int left, int top, int w, int h) {
  // Xlib's default error handler ends the process, so a rectangle the server
  // would refuse is never asked for.
  if (w <= 0 || h <= 0 || left < 0 || top < 0 || left + w > width || top + h > height) {
    return base::Error::New("rectangle " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                            std::to_string(left) + "+" + std::to_string(top) +
                            " is not inside the display's " + std::to_string(width) + "x" +
                            std::to_string(height));
  }
  Display* d = connection->display;
  XImage* image = XGetImage(d, DefaultRootWindow(d), left, top, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!image) return base::Error::New("XGetImage failed");
  Picture picture;
  picture.width = w;
  picture.height = h;
  picture.bgra.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      uint8_t* out = &picture.bgra[(static_cast<size_t>(y) * w + x) * 4];
      out[0] = channel(pixel, image->blue_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->red_mask);
      out[3] = 255;
    }
  }
  XDestroyImage(image);
  return picture;
}

// Both buffers must hold pixels * 4 bytes; alpha is left out. If each colour value is off by 1,
// the mean square error is 1 and the result about 48.1 dB. Zero error would divide by zero, so it
// gets the fixed 99, as does an empty picture.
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
