// The WeChat login page's rules that need no toolkit: which addresses pass,
// which image of the page is the QR code, and the QR picture's header read
// before any decoder sees the picture. Both the page and the picture are
// another party's and are treated as hostile.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::winui::gtk {

// The WeChat open platform's login host, the only one pages and pictures
// come from unless the rules name another.
inline constexpr std::string_view kWechatLoginHost = "open.weixin.qq.com";

inline constexpr size_t kWechatQRMaxBody = 2u << 20;  // 2 MiB, page and picture
inline constexpr int kWechatQRMaxSide = 2048;         // pixels

inline constexpr const char* kQRSizeInvalid = "二维码图片尺寸无效";
inline constexpr const char* kQRFormatInvalid = "QR picture is neither PNG nor JPEG";
inline constexpr const char* kQRHeaderInvalid = "cannot read the QR picture's header";

struct WechatQRRules {
  // Compared without regard to case.
  std::string host = std::string(kWechatLoginHost);
  // Accepts http as well as https: only for a test server on loopback.
  bool allowPlainHTTP = false;
  // For each download (the page, the picture), redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(12);
};

// An https address (http too when the rules allow it) on the login host,
// without user information, on the default port or 443.
bool ValidWechatURL(std::string_view url, const WechatQRRules& rules);

// The "src" of the page's QR image: of the "img" elements whose class
// contains "qrcode" or whose src contains "/qrcode/", the last in document
// order. "" when there is none (or the last one has no src).
std::string FindWechatQRImage(std::string_view html);

// The image's address (as found in the page) resolved against the page's.
base::Result<std::string> ResolveQRImageURL(const std::string& candidate, const std::string& page);

enum class QRPictureFormat { PNG, JPEG };

struct QRPictureHeader {
  QRPictureFormat format = QRPictureFormat::PNG;
  int width = 0;
  int height = 0;
};

// The format and size of a QR picture from its first bytes. Only PNG and
// JPEG, known by their signatures, are taken: every other format the image
// loaders could read stays unread. A picture over 2 MiB, or with a side
// outside 1 to 2048 pixels, is refused too.
base::Result<QRPictureHeader> ReadQRPictureHeader(std::string_view bytes);

// The image loader's name of the format ("png", "jpeg").
const char* QRPictureLoaderType(QRPictureFormat format);

}  // namespace velto::winui::gtk
