/*
 * Runs a GET as a chain of single transfers until one brings a final answer. The head callback in
 * Get either passes the head to the caller or has CheckRedirect judge the target, stores it and
 * stops the transfer with a marker error. The loop takes that marker as the signal to start again
 * at the stored target; any other outcome ends the request.
 */
#include "internal/updater/update_client.h"

#include "internal/base/url.h"

namespace velto::updater {

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string schemeOf(std::string_view url) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  return parsed.ok() ? parsed->scheme : std::string();
}

}  // namespace

const base::Error& ErrTooManyRedirects() {
  static const base::Error err = base::Error::New("too many update redirects");
  return err;
}

const base::Error& ErrInvalidRedirect() {
  static const base::Error err = base::Error::New("invalid update redirect");
  return err;
}

const base::Error& ErrRedirectDowngrade() {
  static const base::Error err = base::Error::New("update redirect cannot downgrade HTTPS");
  return err;
}

base::Error CheckRedirect(std::string_view firstURL, std::string_view target, int hops,
                          int maxRedirects) {
  // With maxRedirects 9, hops 0 to 8 pass; the tenth redirect arrives with hops 9 and fails.
  if (hops >= maxRedirects) return ErrTooManyRedirects();
  base::Result<base::URL> next = base::ParseURL(target);
  if (!next.ok() || next->has_user || next->Hostname().empty() ||
      (next->scheme != "http" && next->scheme != "https")) {
    return ErrInvalidRedirect();
  }
  // Measured against the first address, not the previous hop: a request begun on http may move to
  // https and back.
  if (schemeOf(firstURL) == "https" && next->scheme != "https") return ErrRedirectDowngrade();
  return base::Error();
}

base::Error UpdateClient::Get(
    const base::Context& ctx, const std::string& url,
    const std::function<base::Error(const net::http::ResponseHead&)>& onHead,
    const std::function<base::Error(std::string_view)>& onBody) const {
  // Made once, outside the loop, so all hops share one time limit.
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  // Ends one hop as soon as its head shows a redirect; its body is of no use.
  static const base::Error followRedirect = base::Error::New("follow redirect");

  std::string current = url;
  for (int hops = 0;; ++hops) {
    std::string next;
    bool final = false;
    net::http::Request request;
    request.url = current;
    request.onHead = [&](const net::http::ResponseHead& head) -> base::Error {
      // A redirect status without a location counts as the final answer.
      if (isRedirect(head.status) && !head.location.empty()) {
        if (base::Error err = CheckRedirect(url, head.redirectURL, hops, maxRedirects)) return err;
        next = head.redirectURL;
        return followRedirect;
      }
      // Set before the caller's onHead runs, so an error from there ends the request and is never
      // taken for another hop.
      final = true;
      return onHead ? onHead(head) : base::Error();
    };
    request.onBody = [&](std::string_view data) { return onBody ? onBody(data) : base::Error(); };
    base::Result<net::http::Response> response = net::http::Transfer(limited, request);
    if (response.ok() || final || !response.error().Is(followRedirect)) {
      cancel();
      return response.ok() ? base::Error() : response.error();
    }
    current = next;
  }
}

}  // namespace velto::updater
