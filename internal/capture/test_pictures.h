// Deterministic BGRA pictures for the capture tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::capture::testing {

// width x height BGRA pixels from a fixed pseudo-random sequence.
inline std::vector<uint8_t> NoisePicture(int width, int height, uint32_t seed = 1) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return pixels;
}

// A smooth picture (gradients), which JPEG reproduces closely.
inline std::vector<uint8_t> GradientPicture(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p =
          &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                  4];
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));    // blue
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));  // green
      p[2] = static_cast<uint8_t>(128 + (x - y) / 8);                        // red
      p[3] = 0;
    }
  }
  return pixels;
}

}  // namespace velto::capture::testing
