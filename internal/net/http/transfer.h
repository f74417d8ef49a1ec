// One HTTP request over libcurl, shared by every outgoing HTTP client of the
// program: a cancellation context that interrupts the transfer at once, the
// proxy taken from the environment, redirects returned as final answers and
// the answer cut off past a byte limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::net::http {

using base::Context;
using base::Error;
using base::Result;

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
};

struct Response {
  int status = 0;
  std::string body;
};

// An answer longer than Request::maxBody; the transfer stops as soon as the
// limit is passed, so at most maxBody + 1 bytes are read.
const Error& ErrBodyTooLarge();

// Sends the request and returns the status and answer, whatever the status.
// A transport failure is an error with libcurl's text; a context that ends
// first gives its error, as soon as it ends.
Result<Response> Transfer(const Context& ctx, const Request& request);

}  // namespace velto::net::http
