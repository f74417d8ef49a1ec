// The HTTP client of the updater: GET with an overall limit per request and
// a redirect policy of its own, since a release travels over mirrors and
// content networks but must never leave HTTPS or carry credentials in its
// address.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http/transfer.h"

namespace velto::updater {

// "too many update redirects", "invalid update redirect",
// "update redirect cannot downgrade HTTPS".
const base::Error& ErrTooManyRedirects();
const base::Error& ErrInvalidRedirect();
const base::Error& ErrRedirectDowngrade();

struct UpdateClient {
  // The whole request, redirects and body included.
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
  // Redirects followed; one more fails.
  int maxRedirects = 9;

  // GETs url, following redirects, and hands the final answer's head and
  // body to onHead and onBody (as net::http::Request describes). The head of
  // a redirect is never handed on.
  base::Error Get(const base::Context& ctx, const std::string& url,
                  const std::function<base::Error(const net::http::ResponseHead&)>& onHead,
                  const std::function<base::Error(std::string_view)>& onBody) const;
};

// Whether the client follows a redirect from firstURL (the first request's
// address) to target after hops redirects already followed: the empty error,
// or the error that ends the request.
base::Error CheckRedirect(std::string_view firstURL, std::string_view target, int hops,
                          int maxRedirects);

}  // namespace velto::updater
