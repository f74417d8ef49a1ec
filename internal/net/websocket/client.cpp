#include "internal/net/websocket/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>  // Asio's headers use std::exchange without including it.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "internal/base/url.h"
#include "internal/net/websocket/proxy.h"
#include "internal/net/websocket/stream_connection.h"

namespace velto::net::websocket {

using base::Error;

const Error& ErrClosed() {
  static const Error err = Error::New("websocket connection closed");
  return err;
}
const Error& ErrReadTimeout() {
  static const Error err = Error::New("websocket read deadline exceeded");
  return err;
}
const Error& ErrWriteTimeout() {
  static const Error err = Error::New("websocket write deadline exceeded");
  return err;
}
const Error& ErrMessageTooLarge() {
  static const Error err = Error::New("websocket message exceeds read limit");
  return err;
}

namespace detail {

Error describeFailure(const boost::system::error_code& ec,
                      const beast::websocket::close_reason& closeReason) {
  namespace ws = beast::websocket;
  if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
    return ErrMessageTooLarge();
  }
  if (ec == ws::error::closed) {
    std::string text = "websocket closed by peer (" + std::to_string(closeReason.code);
    if (!closeReason.reason.empty()) text += " " + base::Quote(closeReason.reason.c_str());
    return Error::New(text + ")");
  }
  if (ec == asio::error::operation_aborted) return ErrClosed();
  return Error::New("websocket connection failed: " + ec.message());
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWebSocket = ws::stream<tcp::socket>;
using SecureWebSocket = ws::stream<ssl::stream<tcp::socket>>;

struct Target {
  bool secure = false;
  std::string host;       // name or address, without brackets
  std::string port;       // digits
  std::string authority;  // host:port, with brackets around an IPv6 address
  std::string hostField;  // the Host header: the address's host as written
  std::string resource;   // path and query
};

base::Result<Target> parseTarget(std::string_view address) {
  base::Result<base::URL> url = base::ParseURL(address);
  if (!url.ok()) return url.error();
  if (url->scheme != "ws" && url->scheme != "wss") {
    return Error::New("websocket address must use ws:// or wss://");
  }
  if (url->Hostname().empty()) return Error::New("websocket address has no host");
  Target target;
  target.secure = url->scheme == "wss";
  target.host = url->Hostname();
  target.port = url->Port().empty() ? (target.secure ? "443" : "80") : url->Port();
  const bool ipv6 = target.host.find(':') != std::string::npos;
  target.authority = (ipv6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
  target.hostField = url->host;
  target.resource = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) target.resource += "?" + url->query;
  return target;
}

std::string extraCAFile(const DialOptions& options) {
  if (options.extraCAFile) return *options.extraCAFile;
  const char* value = std::getenv(std::string(kExtraCAFileVariable).c_str());
  return value ? value : "";
}

// The system's trust store and the extra authorities; the server's
// certificate must chain to one of them.
base::Result<std::shared_ptr<ssl::context>> clientTLS(const DialOptions& options) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  tls->set_default_verify_paths(ec);
  if (ec) return Error::New("load the system's trusted certificates: " + ec.message());
  if (std::string extra = extraCAFile(options); !extra.empty()) {
    tls->load_verify_file(extra, ec);
    if (ec) return Error::New("load extra CA file " + base::Quote(extra) + ": " + ec.message());
  }
  tls->set_verify_mode(ssl::verify_peer, ec);
  return tls;
}

// What the opening shares with its deadline and the context's watcher.
// The flags and abort are touched on the opening's thread only; the
// watcher, on any thread, reaches that thread through io while it is set.
struct Opening {
  bool timedOut = false;
  bool cancelled = false;
  std::function<void()> abort;  // closes the socket

  std::mutex mu;
  asio::io_context* io = nullptr;
};

// Starts one asynchronous step and runs the I/O context on this thread until
// it completes. The deadline and the context's end, which also run here,
// close the socket, and the step then completes with an error.
template <class Start>
boost::system::error_code await(asio::io_context& io, Start start) {
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  while (!done && io.run_one() > 0) {
  }
  return done ? result : asio::error::operation_aborted;
}

// The proxy's tunnel to the target, over a connected socket.
Error openTunnel(asio::io_context& io, tcp::socket& socket, const Proxy& proxy,
                 const Target& target) {
  http::request<http::empty_body> request{http::verb::connect, target.authority, 11};
  request.set(http::field::host, target.authority);
  if (!proxy.authorization.empty()) {
    request.set(http::field::proxy_authorization, proxy.authorization);
  }
  boost::system::error_code ec =
      await(io, [&](auto done) { http::async_write(socket, request, std::move(done)); });
  if (ec) return Error::New("proxy CONNECT: " + ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT has no body: the tunnel follows the header.
  parser.skip(true);
  ec = await(io,
             [&](auto done) { http::async_read_header(socket, buffer, parser, std::move(done)); });
  if (ec) return Error::New("proxy CONNECT: " + ec.message());
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    return Error::New("proxy refused the tunnel: " + std::to_string(status) + " " +
                      std::string(parser.get().reason()));
  }
  // The server speaks only after this side has; bytes now would be lost.
  if (buffer.size() > 0) return Error::New("proxy sent data into the tunnel too early");
  return Error();
}

// TLS with the host name (or address) checked against the certificate.
Error secure(asio::io_context& io, ssl::stream<tcp::socket>& stream, const Target& target) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(target.host, ec);
  if (ec) {
    // A name: sent as SNI and matched against the certificate's names.
    if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 ||
        SSL_set1_host(ssl, target.host.c_str()) != 1) {
      return Error::New("TLS: cannot check host name " + base::Quote(target.host));
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
    return Error::New("TLS: cannot check address " + target.host);
  }
  ec = await(io,
             [&](auto done) { stream.async_handshake(ssl::stream_base::client, std::move(done)); });
  if (ec) return Error::New("TLS handshake: " + ec.message());
  return Error();
}

// A name lookup. The system's resolver cannot be interrupted, so it runs
// on a thread of its own that the opening leaves behind when its deadline
// or its context ends first; the thread's late answer is dropped.
struct Lookup {
  std::mutex mu;
  asio::io_context* io = nullptr;  // woken when the answer is in; null once abandoned
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
};

boost::system::error_code lookUp(asio::io_context& io, const Opening& opening,
                                 const std::string& host, const std::string& port,
                                 tcp::resolver::results_type& endpoints) {
  auto lookup = std::make_shared<Lookup>();
  lookup->io = &io;
  try {
    std::thread([lookup, host, port] {
      asio::io_context own(1);
      tcp::resolver resolver(own);
      boost::system::error_code ec;
      tcp::resolver::results_type found = resolver.resolve(host, port, ec);
      std::lock_guard lock(lookup->mu);
      lookup->ec = ec;
      lookup->endpoints = std::move(found);
      lookup->done = true;
      if (lookup->io) asio::post(*lookup->io, [] {});
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the lookup: the opening fails like one without memory.
    return asio::error::no_memory;
  }
  while (true) {
    {
      std::lock_guard lock(lookup->mu);
      if (lookup->done || opening.timedOut || opening.cancelled) {
        lookup->io = nullptr;
        if (!lookup->done) return asio::error::operation_aborted;
        endpoints = std::move(lookup->endpoints);
        return lookup->ec;
      }
    }
    if (io.run_one() == 0) return asio::error::operation_aborted;
  }
}

template <class WebSocket>
Error open(asio::io_context& io, const Opening& opening, WebSocket& ws, const Target& target,
           const std::optional<Proxy>& proxy) {
  tcp::socket& socket = beast::get_lowest_layer(ws);
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  tcp::resolver::results_type endpoints;
  boost::system::error_code ec = lookUp(io, opening, host, port, endpoints);
  if (ec) return Error::New("resolve " + base::Quote(host) + ": " + ec.message());
  ec = await(io, [&](auto done) { asio::async_connect(socket, endpoints, std::move(done)); });
  if (ec) return Error::New("connect to " + host + ":" + port + ": " + ec.message());
  socket.set_option(tcp::no_delay(true), ec);
  if (proxy) {
    if (Error err = openTunnel(io, socket, *proxy, target)) return err;
  }
  if constexpr (std::is_same_v<WebSocket, SecureWebSocket>) {
    if (Error err = secure(io, ws.next_layer(), target)) return err;
  }
  ws::response_type response;
  ec = await(io, [&](auto done) {
    ws.async_handshake(response, target.hostField, target.resource, std::move(done));
  });
  if (ec == ws::error::upgrade_declined) {
    return Error::New("websocket handshake: bad status " + std::to_string(response.result_int()));
  }
  if (ec) return Error::New("websocket handshake: " + ec.message());
  return Error();
}

// Runs the opening on the calling thread; the caller keeps io and ws (ws
// made on io) and destroys ws first.
template <class WebSocket>
Error runOpening(const base::Context& ctx, const Target& target, const std::optional<Proxy>& proxy,
                 const DialOptions& options, asio::io_context& io, WebSocket& ws) {
  auto opening = std::make_shared<Opening>();
  opening->abort = [&] { detail::closeSocket(ws); };
  asio::steady_timer deadline(io, options.handshakeTimeout);
  deadline.async_wait([opening](boost::system::error_code ec) {
    if (ec || !opening->abort) return;
    opening->timedOut = true;
    opening->abort();
  });
  // The context's end reaches the opening through the I/O context; once the
  // opening has finished a posted abort finds nothing to do, and once io is
  // forgotten nothing is posted (the context may end on another thread at
  // any moment, even while the subscription is dropped).
  opening->io = &io;
  uint64_t watch = ctx.Done().Subscribe([opening] {
    std::lock_guard lock(opening->mu);
    if (!opening->io) return;
    asio::post(*opening->io, [opening] {
      if (!opening->abort) return;
      opening->cancelled = true;
      opening->abort();
    });
  });

  Error result = open(io, *opening, ws, target, proxy);

  opening->abort = nullptr;
  deadline.cancel();
  ctx.Done().Unsubscribe(watch);
  {
    std::lock_guard lock(opening->mu);
    opening->io = nullptr;
  }
  // The cancelled deadline's handler, and a late abort, run now and find
  // nothing to do.
  io.restart();
  io.poll();
  if (opening->cancelled || ctx.IsDone()) {
    Error ended = ctx.Err();
    return ended ? ended : base::ContextCanceled();
  }
  if (opening->timedOut) return Error::New("websocket opening handshake timed out");
  return result;
}

template <class WebSocket>
base::Result<std::unique_ptr<Connection>> dial(const base::Context& ctx, const Target& target,
                                               const std::optional<Proxy>& proxy,
                                               const DialOptions& options,
                                               std::unique_ptr<asio::io_context>& io,
                                               std::unique_ptr<WebSocket>& ws,
                                               std::shared_ptr<void> keep) {
  if (Error err = runOpening(ctx, target, proxy, options, *io, *ws)) return err;
  return std::unique_ptr<Connection>(std::make_unique<detail::StreamConnection<WebSocket>>(
      std::move(io), std::move(ws), options.readLimit, options.writeTimeout, std::move(keep)));
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Dial(const base::Context& ctx, std::string_view address,
                                               const DialOptions& options) {
  if (Error err = ctx.Err()) return err;
  base::Result<Target> target = parseTarget(address);
  if (!target.ok()) return target.error();

  std::optional<Proxy> proxy;
  if (options.proxy) {
    if (!options.proxy->empty()) {
      base::Result<Proxy> given = ParseProxy(*options.proxy);
      if (!given.ok()) return given.error();
      proxy = *given;
    }
  } else {
    base::Result<std::optional<Proxy>> fromEnvironment =
        ProxyFor(address, ProxyEnvironment::Current());
    if (!fromEnvironment.ok()) return fromEnvironment.error();
    proxy = *fromEnvironment;
  }

  auto io = std::make_unique<asio::io_context>(1);
  if (!target->secure) {
    auto ws = std::make_unique<PlainWebSocket>(*io);
    return dial(ctx, *target, proxy, options, io, ws, nullptr);
  }
  base::Result<std::shared_ptr<ssl::context>> tls = clientTLS(options);
  if (!tls.ok()) return tls.error();
  auto ws = std::make_unique<SecureWebSocket>(*io, **tls);
  return dial(ctx, *target, proxy, options, io, ws, *tls);
}

}  // namespace velto::net::websocket
