// The picture of an X display as its own server holds it, to compare with
// what a controller received. Only the probe links X11, and only through
// this file pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace velto::probe {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // width * height * 4, alpha 255
};

class DisplayPicture {
 public:
  // Connects to display (":1", "host:0.0", ...).
  static base::Result<std::unique_ptr<DisplayPicture>> Open(const std::string& display);
  ~DisplayPicture();
  DisplayPicture(const DisplayPicture&) = delete;
  DisplayPicture& operator=(const DisplayPicture&) = delete;

  int Width() const { return width; }
  int Height() const { return height; }

  // The rectangle of the root window; it must lie inside the root window.
  base::Result<Picture> Grab(int left, int top, int w, int h);

 private:
  struct Connection;
  explicit DisplayPicture(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection;
  int width = 0;
  int height = 0;
};

// Peak signal-to-noise ratio of two BGRA pictures of the same size over the
// colour channels, in dB; identical pictures give 99.
double PSNR(const uint8_t* a, const uint8_t* b, size_t pixels);

}  // namespace velto::probe
