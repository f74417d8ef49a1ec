#include "internal/discovery/account/http_client.h"

#include "internal/net/http/transfer.h"

namespace velto::discovery {

const base::Error& ErrResponseTooLarge() {
  static const base::Error err = base::Error::New("server response exceeds size limit");
  return err;
}

base::Result<net::http::Response> HTTPClient::Do(const base::Context& parent,
                                                 const HTTPRequest& request) const {
  if (base::Error err = parent.Err()) return err;
  // The client's own limit also bounds the wait, so it ends as soon as it
  // runs out, like a cancellation.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  net::http::Request transfer;
  transfer.method = request.method;
  transfer.url = request.url;
  transfer.headers = request.headers;
  transfer.body = request.body;
  transfer.maxBody = maxBody_;
  transfer.timeout = timeout_;
  auto response = net::http::Transfer(ctx, transfer);
  cancel();
  if (!response.ok()) {
    if (response.error().Is(net::http::ErrBodyTooLarge())) return ErrResponseTooLarge();
    return response.error();
  }
  return response;
}

}  // namespace velto::discovery
