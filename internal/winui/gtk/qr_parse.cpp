#include "internal/winui/gtk/qr_parse.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

#include "internal/base/url.h"

namespace velto::winui::gtk {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

std::string textOf(const XmlText& text) {
  return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1A\n", 8);
constexpr std::string_view kJPEGSignature("\xFF\xD8\xFF", 3);

std::uint32_t bigEndian(std::string_view bytes, size_t at, size_t length) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < length; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

base::Result<QRPictureHeader> sized(QRPictureFormat format, std::uint32_t width,
                                    std::uint32_t height) {
  if (width < 1 || height < 1 || width > kWechatQRMaxSide || height > kWechatQRMaxSide) {
    return base::MakeError(kQRSizeInvalid);
  }
  return QRPictureHeader{format, static_cast<int>(width), static_cast<int>(height)};
}

// The first chunk of a PNG is its header: length 13, "IHDR", width, height.
base::Result<QRPictureHeader> pngHeader(std::string_view bytes) {
  constexpr size_t kIHDREnd = 8 + 4 + 4 + 8;
  if (bytes.size() < kIHDREnd || bigEndian(bytes, 8, 4) != 13 || bytes.substr(12, 4) != "IHDR") {
    return base::MakeError(kQRHeaderInvalid);
  }
  return sized(QRPictureFormat::PNG, bigEndian(bytes, 16, 4), bigEndian(bytes, 20, 4));
}

bool isFrameMarker(unsigned char marker) {
  // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC), which share the range.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A JPEG's size is in its frame header, which comes before the first scan:
// the segments up to it are skipped by their lengths.
base::Result<QRPictureHeader> jpegHeader(std::string_view bytes) {
  size_t at = 2;  // after SOI
  // Every turn moves on by at least one byte: the walk ends with the data.
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) break;
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) ++at;  // fill
    if (at >= bytes.size()) break;
    const auto marker = static_cast<unsigned char>(bytes[at++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // A scan, the end or a stray SOI before any frame header: nothing to
    // size the picture by.
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) break;
    if (bytes.size() - at < 2) break;
    const std::uint32_t length = bigEndian(bytes, at, 2);
    if (length < 2 || bytes.size() - at < length) break;
    if (isFrameMarker(marker)) {
      // Length, precision, height, width, components.
      if (length < 8) break;
      return sized(QRPictureFormat::JPEG, bigEndian(bytes, at + 5, 2), bigEndian(bytes, at + 3, 2));
    }
    at += length;
  }
  return base::MakeError(kQRHeaderInvalid);
}

}  // namespace

bool ValidWechatURL(std::string_view url, const WechatQRRules& rules) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed.ok()) return false;
  if (parsed->scheme != "https" && !(rules.allowPlainHTTP && parsed->scheme == "http")) {
    return false;
  }
  if (parsed->has_user || !equalFold(parsed->Hostname(), rules.host)) return false;
  const std::string port = parsed->Port();
  if (rules.allowPlainHTTP) return true;  // a test server's own port
  return port.empty() || port == "443";
}

std::string FindWechatQRImage(std::string_view html) {
  if (html.empty() || html.size() > kWechatQRMaxBody) return "";
  std::unique_ptr<xmlDoc, DocFree> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, nullptr,
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                         HTML_PARSE_NONET | HTML_PARSE_COMPACT));
  if (!doc) return "";
  std::string candidate;
  // Depth-first in document order without recursion: a hostile page may
  // nest deeply.
  xmlNode* node = xmlDocGetRootElement(doc.get());
  while (node) {
    if (node->type == XML_ELEMENT_NODE &&
        xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>("img")) == 0) {
      const std::string cls =
          textOf(XmlText(xmlGetProp(node, reinterpret_cast<const xmlChar*>("class"))));
      XmlText srcText(xmlGetProp(node, reinterpret_cast<const xmlChar*>("src")));
      const std::string src = textOf(srcText);
      if (cls.find("qrcode") != std::string::npos || src.find("/qrcode/") != std::string::npos) {
        candidate = src;
      }
    }
    if (node->children) {
      node = node->children;
      continue;
    }
    while (node && !node->next) node = node->parent;
    if (node) node = node->next;
  }
  return candidate;
}

base::Result<std::string> ResolveQRImageURL(const std::string& candidate, const std::string& page) {
  xmlURI* parsed = xmlParseURI(candidate.c_str());
  if (!parsed) return base::MakeError("invalid QR image address");
  xmlFreeURI(parsed);
  XmlText resolved(xmlBuildURI(reinterpret_cast<const xmlChar*>(candidate.c_str()),
                               reinterpret_cast<const xmlChar*>(page.c_str())));
  if (!resolved) return base::MakeError("invalid QR image address");
  return textOf(resolved);
}

base::Result<QRPictureHeader> ReadQRPictureHeader(std::string_view bytes) {
  if (bytes.size() > kWechatQRMaxBody) return base::MakeError("QR picture is too large");
  if (bytes.starts_with(kPNGSignature)) return pngHeader(bytes);
  if (bytes.starts_with(kJPEGSignature)) return jpegHeader(bytes);
  return base::MakeError(kQRFormatInvalid);
}

const char* QRPictureLoaderType(QRPictureFormat format) {
  return format == QRPictureFormat::JPEG ? "jpeg" : "png";
}

}  // namespace velto::winui::gtk
