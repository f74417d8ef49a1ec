// One HTTP request over libcurl, shared by every outgoing HTTP client of the
// program: a cancellation context that interrupts the transfer at once, the
// proxy taken from the environment, redirects returned as final answers (with
// the address they point to, for callers with a redirect policy of their own)
// and the answer cut off past a byte limit or streamed to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::net::http {

using base::Context;
using base::Error;
using base::Result;

// What is known of an answer before its body.
struct ResponseHead {
  int status = 0;
  int64_t contentLength = -1;  // the declared length; -1 when none was declared
  std::string location;        // the Location field as sent, "" when absent
  std::string redirectURL;     // location resolved against the request's address
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  size_t maxBody = 0;
  // Whole-request limit kept by the transfer itself; when it runs out the
  // result is ContextDeadlineExceeded. Zero: none.
  std::chrono::milliseconds timeout{0};
  // Limit for connection set-up (TCP and TLS together); its expiry is a
  // transfer error with libcurl's text. Zero: libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // TCP keep-alive probes after this much idle time. Zero: off.
  std::chrono::seconds keepAlive{0};
  // How long a POST waits for "100 Continue". Zero: libcurl's default.
  std::chrono::milliseconds expectContinue{0};
  // Share DNS answers and TLS sessions with other requests of the process.
  bool shareDNSAndTLS = false;
  // When set, the body goes to onBody as it arrives instead of into
  // Response::body, and maxBody does not apply. onHead is called once before
  // the first byte of the body, or when an answer without a body is
  // complete. An error from either stops the transfer and is its result.
  std::function<Error(const ResponseHead&)> onHead;
  std::function<Error(std::string_view)> onBody;
};

struct Response {
  int status = 0;
  std::string body;
  std::string redirectURL;  // as in ResponseHead
};

// A body that ended before its declared length: a detail of the transfer's
// error, whose text stays libcurl's (check with Error::Find).
struct IncompleteBody {};

// An answer longer than Request::maxBody; the transfer stops as soon as the
// limit is passed, so at most maxBody + 1 bytes are read.
const Error& ErrBodyTooLarge();

// Sends the request and returns the status and answer, whatever the status.
// A transport failure is an error with libcurl's text; a context that ends
// first gives its error, as soon as it ends.
Result<Response> Transfer(const Context& ctx, const Request& request);

}  // namespace velto::net::http
