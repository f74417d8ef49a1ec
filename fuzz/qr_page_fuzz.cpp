// The WeChat login page, as the login dialog reads it: the address the
// account service hands out (the input's first line, when there is one) and
// the page's HTML (the rest) down to the QR image's address. Besides memory
// faults it checks that only https addresses on the login host pass, that a
// resolved image address holds no NUL, and that reading a page twice finds
// the same image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/url.h"
#include "internal/winui/gtk/qr_parse.h"

using namespace velto::winui::gtk;

namespace {

constexpr const char* kDefaultPage = "https://open.weixin.qq.com/connect/qrconnect?appid=wx1";

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A valid address is an https one on the login host.
void checkValid(std::string_view url, const WechatQRRules& rules) {
  if (!ValidWechatURL(url, rules)) return;
  auto parsed = velto::base::ParseURL(url);
  FUZZ_CHECK(parsed.ok());
  FUZZ_CHECK(parsed->scheme == "https");
  FUZZ_CHECK(!parsed->has_user);
  FUZZ_CHECK(equalFold(parsed->Hostname(), rules.host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const WechatQRRules rules;

  std::string page = kDefaultPage;
  std::string_view html = input;
  if (const size_t newline = input.find('\n'); newline != std::string_view::npos) {
    const std::string_view first = input.substr(0, newline);
    checkValid(first, rules);
    if (ValidWechatURL(first, rules)) {
      page = std::string(first);
      html = input.substr(newline + 1);
    }
  }

  const std::string candidate = FindWechatQRImage(html);
  FUZZ_CHECK(FindWechatQRImage(html) == candidate);
  if (candidate.empty()) return 0;
  checkValid(candidate, rules);
  auto resolved = ResolveQRImageURL(candidate, page);
  if (!resolved.ok()) return 0;
  FUZZ_CHECK(resolved->find('\0') == std::string::npos);
  checkValid(*resolved, rules);
  return 0;
}
