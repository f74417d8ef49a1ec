// A small HTTP client for the account API: one request with a JSON body or
// none, under a cancellation context and a whole-request time limit, the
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
#include "internal/net/http/transfer.h"

namespace velto::discovery {

struct HTTPRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
};

// An answer longer than the client's limit: "server response exceeds size limit".
const base::Error& ErrResponseTooLarge();

class HTTPClient {
 public:
  // 4 MiB, the largest answer the account API gives.
  static constexpr size_t kDefaultMaxBody = 4u << 20;

  explicit HTTPClient(std::chrono::milliseconds timeout = std::chrono::seconds(15),
                      size_t maxBody = kDefaultMaxBody)
      : timeout_(timeout), maxBody_(maxBody) {}
  virtual ~HTTPClient() = default;

  // Sends the request and returns the status and answer, whatever the status.
  // At most maxBody + 1 bytes are read. A transport failure is an error with
  // libcurl's text; a context that ends first gives the context's error; the
  // client's own time limit gives ContextDeadlineExceeded.
  virtual base::Result<net::http::Response> Do(const base::Context& ctx,
                                               const HTTPRequest& request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  size_t maxBody() const { return maxBody_; }

 private:
  std::chrono::milliseconds timeout_;
  size_t maxBody_;
};

}  // namespace velto::discovery
