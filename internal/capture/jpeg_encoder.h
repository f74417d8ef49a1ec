// Baseline JPEG encoding of RGBX or BGRX pictures with TurboJPEG, straight
// from the caller's rows (any pitch) into a caller-owned buffer that is
// reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/error.h"

namespace velto::capture {

// Output storage for JPEGEncoder: grows to the largest size needed and is
// never cleared, so encoding into it costs no allocation or zero-filling.
struct JPEGBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  size_t size = 0;  // bytes of the last JPEG
};

// The byte order of the pixels; the fourth byte is never read.
enum class PixelOrder { RGBX, BGRX };

class JPEGEncoder {
 public:
  JPEGEncoder() = default;
  ~JPEGEncoder();
  JPEGEncoder(const JPEGEncoder&) = delete;
  JPEGEncoder& operator=(const JPEGEncoder&) = delete;

  // Encodes width x height pixels of 4 bytes whose rows start pitch bytes
  // apart, at quality 1...100 with 4:2:0 chroma. On success the first
  // buf.size bytes of buf.data are the JPEG. The two byte orders of the same
  // colours give the same bytes.
  base::Error Encode(const uint8_t* pixels, size_t pitch, int width, int height, int quality,
                     JPEGBuffer& buf, PixelOrder order = PixelOrder::RGBX);

 private:
  void* handle_ = nullptr;  // tjhandle, made on first use
};

}  // namespace velto::capture
