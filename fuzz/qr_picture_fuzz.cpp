// The WeChat QR picture's header, read before any image decoder sees the
// picture. Besides memory faults it checks that only PNG and JPEG bytes are
// taken, known by their signatures, that an accepted size is within 1 to
// 2048 pixels a side, and that the answer depends on the header alone: the
// same bytes followed by more give the same format and size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/winui/gtk/qr_parse.h"

using namespace velto::winui::gtk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = ReadQRPictureHeader(bytes);
  if (!header.ok()) {
    FUZZ_CHECK(!header.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(header->width >= 1 && header->width <= kWechatQRMaxSide);
  FUZZ_CHECK(header->height >= 1 && header->height <= kWechatQRMaxSide);
  if (header->format == QRPictureFormat::PNG) {
    FUZZ_CHECK(bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8)));
    FUZZ_CHECK(std::string_view(QRPictureLoaderType(header->format)) == "png");
  } else {
    FUZZ_CHECK(bytes.starts_with("\xFF\xD8\xFF"));
    FUZZ_CHECK(std::string_view(QRPictureLoaderType(header->format)) == "jpeg");
  }

  const std::string longer = std::string(bytes) + std::string("\0\xFF\xD9 trailing", 12);
  auto again = ReadQRPictureHeader(longer);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->format == header->format);
  FUZZ_CHECK(again->width == header->width && again->height == header->height);
  return 0;
}
