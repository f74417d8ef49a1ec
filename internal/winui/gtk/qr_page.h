// The WeChat login page's QR picture: the account service hands out the
// address of an HTML page on the WeChat open platform, not a picture, so the
// login dialog downloads that page, finds the QR image in it, downloads the
// image and decodes it. The page is another party's and is treated as
// hostile: every address must stay on the login host over HTTPS, redirects
// are few and checked, sizes are capped before anything is allocated for
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/winui/login.h"

namespace velto::winui::gtk {

// The WeChat open platform's login host, the only one pages and pictures
// come from unless the rules name another.
inline constexpr std::string_view kWechatLoginHost = "open.weixin.qq.com";

inline constexpr size_t kWechatQRMaxBody = 2u << 20;  // 2 MiB, page and picture
inline constexpr int kWechatQRMaxSide = 2048;         // pixels
inline constexpr int kWechatQRMaxRequests = 4;        // before a redirect

inline constexpr const char* kQRRedirectInvalid = "微信二维码重定向无效";
inline constexpr const char* kQRAddressInvalid = "微信二维码地址无效";
inline constexpr const char* kQRUnavailable = "微信二维码暂时无法加载";
inline constexpr const char* kQRTooLarge = "微信二维码响应过大";
inline constexpr const char* kQRMissing = "微信未返回可显示的二维码，请稍后重新登录";
inline constexpr const char* kQRSourceInvalid = "微信二维码图片来源无效";
inline constexpr const char* kQRSizeInvalid = "二维码图片尺寸无效";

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

// Decodes a PNG or JPEG (or any format gdk-pixbuf reads) whose sides are
// both 1 to 2048 pixels; the size is read from the header before the pixels
// are decoded.
base::Result<QRPicture> DecodeQRPicture(std::string_view bytes);

// The whole way from the page address to the decoded picture.
base::Result<QRPicture> LoadWechatQR(const base::Context& ctx, const std::string& pageURL,
                                     const WechatQRRules& rules = {});

}  // namespace velto::winui::gtk
