// The HTTP client of the signaling exchange: one POST of a JSON body with a
// cancellation context, the proxy taken from the environment, no redirects
// and a cap on the response body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/net/http/transfer.h"

namespace velto::rtc {

// A body longer than the cap: "response body exceeds limit". The transfer is
// stopped as soon as the cap is passed, so at most maxBody + 1 bytes are read.
const base::Error& ErrResponseBodyTooLarge();

// Posts body with "Content-Type: application/json" and returns the status
// and body of the response, whatever the status (a redirect is a final
// response). A transport failure is an error with the transfer's own text;
// a context that ends first gives its error (ContextCanceled or
// ContextDeadlineExceeded), as soon as it ends.
base::Result<net::http::Response> postJSON(const base::Context& ctx, const std::string& url,
                                           std::string_view body, size_t maxBody);

}  // namespace velto::rtc
