#include "internal/rtc/controller/http_post.h"

#include "internal/net/http/transfer.h"

namespace velto::rtc {

namespace {

// The one client configuration of every signaling request. Connection set-up
// gets 5 seconds for TCP and 10 more for TLS: libcurl times both phases with
// a single limit.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kTLSHandshakeTimeout{10000};
constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::milliseconds kExpectContinue{1000};

bool isHTTPS(const std::string& url) {
  return url.size() >= 8 &&
         (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
}

}  // namespace

const base::Error& ErrResponseBodyTooLarge() { return net::http::ErrBodyTooLarge(); }

base::Result<net::http::Response> postJSON(const base::Context& ctx, const std::string& url,
                                           std::string_view body, size_t maxBody) {
  net::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(body);
  request.maxBody = maxBody;
  request.connectTimeout = isHTTPS(url) ? kConnectTimeout + kTLSHandshakeTimeout : kConnectTimeout;
  request.keepAlive = kKeepAlive;
  request.expectContinue = kExpectContinue;
  request.shareDNSAndTLS = true;
  return net::http::Transfer(ctx, request);
}

}  // namespace velto::rtc
