/*
 * Fills a BGRX buffer with one colour and compresses it with TurboJPEG into a vector the caller
 * owns.
 */
#include "internal/rtc/testing/jpeg.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace velto::rtc::testing {

std::vector<uint8_t> FlatJPEG(int width, int height, uint8_t b, uint8_t g, uint8_t r,
                              JPEGOptions options) {
  // The cast comes first so that the whole product is computed in size_t, not int; a 2 x 3 picture
  // takes 24 bytes.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) {
    ADD_FAILURE() << "tjInitCompress: " << tjGetErrorStr2(nullptr);
    return {};
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> jpeg;
  if (tjCompress2(tj, pixels.data(), width, width * 4, height, TJPF_BGRX, &out, &size,
                  options.subsampling, options.quality, options.flags) == 0) {
    jpeg.assign(out, out + size);
  } else {
    ADD_FAILURE() << "tjCompress2: " << tjGetErrorStr2(tj);
  }
  // The library allocates out, so it is released with tjFree, after assign has copied the bytes.
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

}  // namespace velto::rtc::testing
