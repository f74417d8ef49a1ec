#include "internal/capture/jpeg_encoder.h"

#include <turbojpeg.h>

#include <string>

namespace velto::capture {

JPEGEncoder::~JPEGEncoder() {
  if (handle_) tjDestroy(handle_);
}

base::Error JPEGEncoder::Encode(const uint8_t* pixels, size_t pitch, int width, int height,
                                int quality, JPEGBuffer& buf, PixelOrder order) {
  if (!handle_) {
    handle_ = tjInitCompress();
    if (!handle_) {
      return base::MakeError(std::string("initialize JPEG encoder: ") + tjGetErrorStr2(nullptr));
    }
  }
  // With TJFLAG_NOREALLOC TurboJPEG writes into our buffer, which must hold
  // the worst case for this size; keeping that buffer between frames saves
  // TurboJPEG allocating one per tile.
  unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) {
    return base::MakeError(std::string("JPEG encoding failed: ") + tjGetErrorStr2(nullptr));
  }
  buf.size = 0;
  if (buf.capacity < bound) {
    buf.data.reset(new uint8_t[bound]);
    buf.capacity = bound;
  }
  unsigned char* out = buf.data.get();
  unsigned long size = bound;
  const int format = order == PixelOrder::BGRX ? TJPF_BGRX : TJPF_RGBX;
  if (tjCompress2(handle_, pixels, width, static_cast<int>(pitch), height, format, &out, &size,
                  TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return base::MakeError(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle_));
  }
  buf.size = size;
  return base::Error();
}

}  // namespace velto::capture
