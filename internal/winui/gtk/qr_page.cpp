#include "internal/winui/gtk/qr_page.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/net/http/transfer.h"

namespace velto::winui::gtk {
namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One download under the rules: redirects followed only to valid addresses
// and only while few requests have been made, the body capped.
base::Result<std::string> download(const base::Context& parent, std::string url,
                                   const WechatQRRules& rules) {
  auto [ctx, cancel] = base::WithTimeout(parent, rules.timeout);
  for (int requests = 0;; ++requests) {
    net::http::Request request;
    request.url = url;
    request.maxBody = kWechatQRMaxBody;
    request.timeout = rules.timeout;
    base::Result<net::http::Response> response = net::http::Transfer(ctx, request);
    if (!response.ok()) {
      cancel();
      if (response.error().Is(net::http::ErrBodyTooLarge())) return base::MakeError(kQRTooLarge);
      return response.error();
    }
    if (isRedirect(response->status) && !response->redirectURL.empty()) {
      if (requests + 1 > kWechatQRMaxRequests || !ValidWechatURL(response->redirectURL, rules)) {
        cancel();
        return base::MakeError(kQRRedirectInvalid);
      }
      url = response->redirectURL;
      continue;
    }
    cancel();
    if (response->status != 200) return base::MakeError(kQRUnavailable);
    return std::move(response->body);
  }
}

struct LoaderFree {
  void operator()(GdkPixbufLoader* loader) const { g_object_unref(loader); }
};

struct HeaderSize {
  int width = 0;
  int height = 0;
  bool seen = false;
};

}  // namespace

base::Result<QRPicture> DecodeQRPicture(std::string_view bytes) {
  base::Result<QRPictureHeader> format = ReadQRPictureHeader(bytes);
  if (!format.ok()) return format.error();
  GError* typeError = nullptr;
  std::unique_ptr<GdkPixbufLoader, LoaderFree> loader(
      gdk_pixbuf_loader_new_with_type(QRPictureLoaderType(format->format), &typeError));
  if (!loader) {
    std::string text =
        typeError && typeError->message ? typeError->message : "cannot decode the QR picture";
    if (typeError) g_error_free(typeError);
    return base::MakeError(std::move(text));
  }
  HeaderSize header;
  // Told the size from the header, before any pixel is decoded: a size out
  // of bounds stops the decoder (a zero size makes it give up).
  g_signal_connect(
      loader.get(), "size-prepared",
      G_CALLBACK(+[](GdkPixbufLoader* l, gint width, gint height, gpointer data) {
        auto* h = static_cast<HeaderSize*>(data);
        h->seen = true;
        h->width = width;
        h->height = height;
        if (width < 1 || height < 1 || width > kWechatQRMaxSide || height > kWechatQRMaxSide) {
          gdk_pixbuf_loader_set_size(l, 0, 0);
        }
      }),
      &header);
  auto sizeInvalid = [&header] {
    return header.seen && (header.width < 1 || header.height < 1 ||
                           header.width > kWechatQRMaxSide || header.height > kWechatQRMaxSide);
  };
  GError* error = nullptr;
  // In pieces, so that a bad size is seen before the rest is fed.
  constexpr size_t kPiece = 16 * 1024;
  bool fed = true;
  for (size_t at = 0; at < bytes.size() && fed && !sizeInvalid(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    fed = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at),
                                  n, &error);
  }
  GError* closeError = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), fed ? &closeError : nullptr);
  if (sizeInvalid()) {
    if (error) g_error_free(error);
    if (closeError) g_error_free(closeError);
    return base::MakeError(kQRSizeInvalid);
  }
  if (!fed || !closed) {
    GError* why = error ? error : closeError;
    std::string text = why && why->message ? why->message : "cannot decode the QR picture";
    if (error) g_error_free(error);
    if (closeError) g_error_free(closeError);
    return base::MakeError(std::move(text));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return base::MakeError("cannot decode the QR picture");
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (width < 1 || height < 1 || width > kWechatQRMaxSide || height > kWechatQRMaxSide) {
    return base::MakeError(kQRSizeInvalid);
  }
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    return base::MakeError("cannot decode the QR picture");
  }
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
  QRPicture picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(static_cast<size_t>(width) * height * 4);
  // To the canvas's format: blue first, premultiplied by alpha.
  for (int y = 0; y < height; ++y) {
    const guchar* in = source + static_cast<size_t>(y) * stride;
    std::uint8_t* out = picture.pixels.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      const int a = alpha ? in[3] : 255;
      out[0] = static_cast<std::uint8_t>(in[2] * a / 255);
      out[1] = static_cast<std::uint8_t>(in[1] * a / 255);
      out[2] = static_cast<std::uint8_t>(in[0] * a / 255);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return picture;
}

base::Result<QRPicture> LoadWechatQR(const base::Context& ctx, const std::string& pageURL,
                                     const WechatQRRules& rules) {
  if (!ValidWechatURL(pageURL, rules)) return base::MakeError(kQRAddressInvalid);
  base::Result<std::string> page = download(ctx, pageURL, rules);
  if (!page.ok()) return page.error();
  const std::string candidate = FindWechatQRImage(*page);
  if (candidate.empty()) return base::MakeError(kQRMissing);
  base::Result<std::string> address = ResolveQRImageURL(candidate, pageURL);
  if (!address.ok()) return address.error();
  if (!ValidWechatURL(*address, rules)) return base::MakeError(kQRSourceInvalid);
  base::Result<std::string> image = download(ctx, *address, rules);
  if (!image.ok()) return image.error();
  return DecodeQRPicture(*image);
}

}  // namespace velto::winui::gtk
