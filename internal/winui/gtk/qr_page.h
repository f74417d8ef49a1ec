// The WeChat login page's QR picture: the account service hands out the
// address of an HTML page on the WeChat open platform, not a picture, so the
// login dialog downloads that page, finds the QR image in it, downloads the
// image and decodes it. The page is another party's and is treated as
// hostile: every address must stay on the login host over HTTPS, redirects
// are few and checked, sizes are capped before anything is allocated for
// them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/winui/gtk/qr_parse.h"
#include "internal/winui/login.h"

namespace velto::winui::gtk {

inline constexpr int kWechatQRMaxRequests = 4;  // before a redirect

inline constexpr const char* kQRRedirectInvalid = "微信二维码重定向无效";
inline constexpr const char* kQRAddressInvalid = "微信二维码地址无效";
inline constexpr const char* kQRUnavailable = "微信二维码暂时无法加载";
inline constexpr const char* kQRTooLarge = "微信二维码响应过大";
inline constexpr const char* kQRMissing = "微信未返回可显示的二维码，请稍后重新登录";
inline constexpr const char* kQRSourceInvalid = "微信二维码图片来源无效";

// Decodes a PNG or JPEG whose sides are both 1 to 2048 pixels. The format
// and the size are read from the header (ReadQRPictureHeader) before the
// decoder sees anything, and the decoder is told the format, so that it
// cannot take the bytes for any other format it knows.
base::Result<QRPicture> DecodeQRPicture(std::string_view bytes);

// The whole way from the page address to the decoded picture.
base::Result<QRPicture> LoadWechatQR(const base::Context& ctx, const std::string& pageURL,
                                     const WechatQRRules& rules = {});

}  // namespace velto::winui::gtk
