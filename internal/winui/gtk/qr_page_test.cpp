// The WeChat QR page and picture: which image of a page is taken, which
// addresses pass, the size checks before decoding, and the downloads against
// a local server standing in for the login host.
#include "internal/winui/gtk/qr_page.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/testutil/http_test_server.h"

namespace velto::winui::gtk {
namespace {

// A picture of the given size encoded as type ("png", "jpeg"): black on the
// left half, white on the right.
std::string EncodedPicture(int width, int height, const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar v = x < width / 2 ? 0 : 255;
      guchar* p = pixels + y * stride + x * 3;
      p[0] = p[1] = p[2] = v;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

TEST(WechatQRPage, TheLastMatchingImageInDocumentOrderIsTaken) {
  struct Case {
    const char* what;
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"class", R"(<html><body><img class="impowerBox qrcode lightBorder" src="/a.png"></body>)",
       "/a.png"},
      {"address", R"(<div><img src="https://x/connect/qrcode/abc"></div>)",
       "https://x/connect/qrcode/abc"},
      {"later wins", R"(<img class="qrcode" src="/first.png"><p><img src="/qrcode/second"></p>)",
       "/qrcode/second"},
      {"nested deeper earlier still loses",
       R"(<div><div><div><img class="qrcode" src="/deep.png"></div></div></div><img class="qrcode" src="/late.png">)",
       "/late.png"},
      {"class without src, then nothing",
       R"(<img class="qrcode" src="/a.png"><img class="qrcode">)", ""},
      {"class without src, then a match", R"(<img class="qrcode"><img src="/b/qrcode/c.png">)",
       "/b/qrcode/c.png"},
      {"other images", R"(<img class="logo" src="/logo.png"><img src="/qrcodes.png">)", ""},
      {"entities decoded", R"(<img class="qrcode" src="/q?a=1&amp;b=2">)", "/q?a=1&b=2"},
      {"broken markup", R"(<p><img class=qrcode src=/x.png></div></span><table><b>)", "/x.png"},
      {"no html", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindWechatQRImage(c.html), c.want) << c.what;
}

TEST(WechatQRPage, ADeeplyNestedPageIsWalkedWithoutRecursion) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += R"(<img class="qrcode" src="/deep.png">)";
  // The parser may cut the nesting short; the walk must simply not crash.
  const std::string found = FindWechatQRImage(html);
  EXPECT_TRUE(found.empty() || found == "/deep.png") << found;
}

TEST(WechatQRPage, OnlyHTTPSOnTheLoginHostWithoutUserOrOtherPortPasses) {
  const WechatQRRules rules;
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"https://open.weixin.qq.com/connect/qrconnect?appid=a", true},
      {"https://OPEN.Weixin.QQ.com/connect/qrcode/x", true},
      {"https://open.weixin.qq.com:443/connect/qrconnect", true},
      {"http://open.weixin.qq.com/connect/qrconnect", false},
      {"https://open.weixin.qq.com:8443/connect/qrconnect", false},
      {"https://evil.example/connect/qrconnect", false},
      {"https://open.weixin.qq.com.evil.example/", false},
      {"https://user@open.weixin.qq.com/", false},
      {"https://user:pass@open.weixin.qq.com/", false},
      {"/connect/qrconnect", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidWechatURL(c.url, rules), c.valid) << c.url;
}

TEST(WechatQRPicture, DecodesPNGAndJPEGIntoTheCanvasFormat) {
  for (const char* type : {"png", "jpeg"}) {
    auto picture = DecodeQRPicture(EncodedPicture(40, 20, type));
    ASSERT_TRUE(picture.ok()) << type << ": " << picture.error().Message();
    EXPECT_EQ(picture->width, 40) << type;
    EXPECT_EQ(picture->height, 20) << type;
    ASSERT_EQ(picture->pixels.size(), 40u * 20 * 4) << type;
    const uint8_t* dark = &picture->pixels[(10 * 40 + 5) * 4];
    const uint8_t* light = &picture->pixels[(10 * 40 + 35) * 4];
    EXPECT_LT(dark[0] + dark[1] + dark[2], 30) << type;
    EXPECT_GT(light[0] + light[1] + light[2], 3 * 240) << type;
    EXPECT_EQ(light[3], 255) << type;
  }
}

TEST(WechatQRPicture, SidesOutsideOneTo2048AndUnreadableDataAreRefused) {
  for (auto [w, h] : {std::pair{2049, 100}, std::pair{100, 2049}}) {
    auto picture = DecodeQRPicture(EncodedPicture(w, h, "png"));
    ASSERT_FALSE(picture.ok()) << w << "x" << h;
    EXPECT_EQ(picture.error().Message(), kQRSizeInvalid) << w << "x" << h;
  }
  EXPECT_TRUE(DecodeQRPicture(EncodedPicture(2048, 1, "png")).ok());
  auto garbage = DecodeQRPicture("this is not a picture at all");
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().Message(), kQRSizeInvalid);
  EXPECT_FALSE(garbage.error().Message().empty());
}

// Only PNG and JPEG, known by their signatures, reach the image loader, which
// is told the format: every other format it could read is refused unread,
// also one dressed in a PNG or JPEG signature.
TEST(WechatQRPicture, OnlyPNGAndJPEGAreDecoded) {
  const std::string gif(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
      "!\xF9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
      "\x02\x02\x44\x01\x00;",
      43);
  const std::string bmp = EncodedPicture(8, 8, "bmp");
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // the error; nullptr: any but the size's
  };
  const Case cases[] = {
      {"gif", gif, kQRFormatInvalid},
      {"bmp", bmp, kQRFormatInvalid},
      {"tiff", EncodedPicture(8, 8, "tiff"), kQRFormatInvalid},
      {"ico", EncodedPicture(16, 16, "ico"), kQRFormatInvalid},
      {"svg",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)",
       kQRFormatInvalid},
      {"xpm", "/* XPM */\nstatic char *q[] = {\"2 1 1 1\", \"a c #000000\", \"aa\"};\n",
       kQRFormatInvalid},
      {"gif behind a PNG signature", std::string("\x89PNG\r\n\x1A\n", 8) + gif, nullptr},
      {"bmp behind a JPEG signature", "\xFF\xD8\xFF" + bmp, nullptr},
  };
  for (const Case& c : cases) {
    auto picture = DecodeQRPicture(c.body);
    EXPECT_FALSE(picture.ok()) << c.name << " decoded";
    if (picture.ok()) continue;
    if (c.want) {
      EXPECT_EQ(picture.error().Message(), c.want) << c.name;
    } else {
      EXPECT_NE(picture.error().Message(), kQRSizeInvalid) << c.name;
    }
  }
  for (const char* type : {"png", "jpeg"}) {
    EXPECT_TRUE(DecodeQRPicture(EncodedPicture(3, 5, type)).ok()) << type;
  }
}

TEST(WechatQRPicture, HeaderGivesFormatAndSizeBeforeDecoding) {
  for (auto [type, format] :
       {std::pair{"png", QRPictureFormat::PNG}, std::pair{"jpeg", QRPictureFormat::JPEG}}) {
    auto header = ReadQRPictureHeader(EncodedPicture(300, 7, type));
    ASSERT_TRUE(header.ok()) << type << ": " << header.error().Message();
    EXPECT_EQ(header->format, format) << type;
    EXPECT_EQ(header->width, 300) << type;
    EXPECT_EQ(header->height, 7) << type;

    auto wide = ReadQRPictureHeader(EncodedPicture(2049, 2, type));
    ASSERT_FALSE(wide.ok()) << type;
    EXPECT_EQ(wide.error().Message(), kQRSizeInvalid) << type;

    // Cut before the size: unreadable, not mistaken for a size.
    const std::string whole = EncodedPicture(10, 10, type);
    auto cut = ReadQRPictureHeader(std::string_view(whole).substr(0, 20));
    ASSERT_FALSE(cut.ok()) << type;
    EXPECT_EQ(cut.error().Message(), kQRHeaderInvalid) << type;
  }
  EXPECT_FALSE(ReadQRPictureHeader(std::string(kWechatQRMaxBody + 1, '\xFF')).ok());
  EXPECT_EQ(ReadQRPictureHeader("").error().Message(), kQRFormatInvalid);
}

// A stand-in for the login host on loopback, by its address.
class WechatQRLoad : public ::testing::Test {
 protected:
  void SetUp() override { setenv("no_proxy", "*", 1); }

  WechatQRRules Rules() const {
    WechatQRRules rules;
    rules.host = "127.0.0.1";
    rules.allowPlainHTTP = true;
    rules.timeout = std::chrono::seconds(20);
    return rules;
  }
};

TEST_F(WechatQRLoad, APageWithARelativeImageGivesThePicture) {
  const std::string png = EncodedPicture(64, 64, "png");
  testutil::HTTPTestServer server([&](const testutil::TestRequest& r) {
    if (r.target == "/connect/qrconnect?appid=a") {
      return testutil::Reply(200, R"(<html><body><div class="wrp">
        <img class="web_qrcode_img" src="/connect/qrcode/abc"></div></body></html>)");
    }
    if (r.target == "/connect/qrcode/abc") return testutil::Reply(200, png);
    return testutil::Reply(404, "");
  });
  auto picture =
      LoadWechatQR(base::Context(), server.base() + "/connect/qrconnect?appid=a", Rules());
  ASSERT_TRUE(picture.ok()) << picture.error().Message();
  EXPECT_EQ(picture->width, 64);
  EXPECT_EQ(picture->height, 64);
}

TEST_F(WechatQRLoad, EachStepsFailureHasItsOwnText) {
  const std::string big(kWechatQRMaxBody + 1, 'x');
  const std::string exact = "<img class=qrcode src=/img>" + std::string(kWechatQRMaxBody - 27, ' ');
  testutil::HTTPTestServer server([&](const testutil::TestRequest& r) {
    const std::string& t = r.target;
    const std::string self = "http://127.0.0.1:";
    if (t == "/gone") return testutil::Reply(404, "");
    if (t == "/big") return testutil::Reply(200, big);
    if (t == "/exact") return testutil::Reply(200, exact);
    if (t == "/img") return testutil::Reply(200, EncodedPicture(2049, 100, "png"));
    if (t == "/noqr") return testutil::Reply(200, "<img src=/logo.png>");
    if (t == "/foreign") return testutil::Reply(200, "<img class=qrcode src=http://localhost/x>");
    if (t == "/away") return testutil::Reply(302, "", "Location: http://localhost:1/x\r\n");
    // /hopN redirects to /hop(N-1); /hop0 is the page.
    if (t.rfind("/hop", 0) == 0) {
      const int n = std::stoi(t.substr(4));
      if (n == 0) return testutil::Reply(200, "<img class=qrcode src=/img>");
      return testutil::Reply(302, "", "Location: /hop" + std::to_string(n - 1) + "\r\n");
    }
    return testutil::Reply(500, "");
  });
  struct Case {
    std::string page;
    const char* want;
  };
  const Case cases[] = {
      {"http://user@127.0.0.1/x", kQRAddressInvalid},
      {server.base() + "/gone", kQRUnavailable},
      {server.base() + "/big", kQRTooLarge},
      {server.base() + "/exact", kQRSizeInvalid},  // 2 MiB exactly are read, then the picture
      {server.base() + "/noqr", kQRMissing},
      {server.base() + "/foreign", kQRSourceInvalid},
      {server.base() + "/away", kQRRedirectInvalid},
      {server.base() + "/hop4", kQRSizeInvalid},  // four redirects are followed
      {server.base() + "/hop5", kQRRedirectInvalid},
  };
  for (const Case& c : cases) {
    auto picture = LoadWechatQR(base::Context(), c.page, Rules());
    ASSERT_FALSE(picture.ok()) << c.page;
    EXPECT_EQ(picture.error().Message(), c.want) << c.page;
  }
}

}  // namespace
}  // namespace velto::winui::gtk
