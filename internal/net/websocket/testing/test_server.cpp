/*
 * Serves loopback connections with one accepting thread and one worker thread per connection that
 * gets an answer. A socket stays listed in openFds_ while its opening runs; afterwards it either
 * becomes a Connection queued in upgraded_, from which Accept takes it, or the worker closes it.
 * mu_ guards that queue, the socket list, the recorded arrivals and targets and stopping_, while
 * changed_ wakes callers waiting for an arrival or an upgrade. Shutdown has a fixed order: wake
 * and join the acceptor, then join the workers, then release what is left.
 */
#include "internal/net/websocket/testing/test_server.h"

#include <utility>  // Asio's headers use std::exchange without including it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>

#include "internal/net/websocket/stream_connection.h"
#include "internal/testutil/loopback_listener.h"
#include "internal/testutil/socket.h"

namespace velto::net::websocket::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// Bounds blocking socket calls during the opening, so a silent client cannot hold a worker for
// good; the limit is replaced with 0 on upgrade.
constexpr int kOpeningTimeoutSeconds = 10;

// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
// first.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Setting only one of the two files leaves the server without TLS. The file loaders throw on
// failure, which happens before any thread or socket exists.
TestServer::TestServer(Options options) : options_(std::move(options)) {
  if (!options_.certFile.empty() && !options_.keyFile.empty()) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(options_.certFile);
    tls->use_private_key_file(options_.keyFile, ssl::context::pem);
    // shared_ptr<void> keeps the real deleter, so the header needs no Asio type; serveConnection
    // casts it back.
    tls_ = tls;
  }
  listener_ = testutil::ListenOnLoopback(64);
  // Started last, because the loop reads listener_ and its workers read tls_ without a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  {
    // Setting the flag and shutting the sockets down form one locked step: a new socket is either
    // already listed and shut down here, or the acceptor sees stopping_ and closes it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (testutil::SocketHandle fd : openFds_) testutil::ShutdownSocket(fd);
  }
  testutil::WakeAccept(listener_);
  acceptor_.join();
  testutil::CloseSocket(listener_.fd);
  // Only the acceptor adds workers, so after its join the list needs no lock. Holding mu_ here
  // would deadlock with a worker waiting for it in forget.
  for (std::thread& worker : workers_) worker.join();
  std::deque<std::unique_ptr<Connection>> left;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the unclaimed connections are destroyed after mu_ is released.
    left.swap(upgraded_);
    // Each worker has removed its own socket by now, so these are the ones kept open under
    // NeverAnswer.
    for (testutil::SocketHandle fd : openFds_) testutil::CloseSocket(fd);
    openFds_.clear();
  }
}

std::string TestServer::URL(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "wss://" : "ws://") + (host.empty() ? "127.0.0.1" : host) + ":" +
         std::to_string(listener_.port) + path;
}

std::unique_ptr<Connection> TestServer::Accept(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so a connection already queued is returned even with a
  // limit of zero.
  if (!changed_.wait_for(lock, limit, [&] { return !upgraded_.empty(); })) return nullptr;
  std::unique_ptr<Connection> next = std::move(upgraded_.front());
  upgraded_.pop_front();
  return next;
}

bool TestServer::WaitForConnections(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // arrivals_ never shrinks, so connections that have since closed still count.
  return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; });
}

std::vector<TestServer::Clock::time_point> TestServer::ConnectionTimes() {
  std::lock_guard lock(mu_);
  return arrivals_;
}

std::vector<std::string> TestServer::UpgradeTargets() {
  std::lock_guard lock(mu_);
  return upgradeTargets_;
}

void TestServer::acceptLoop() {
  while (true) {
    // Accepting blocks without mu_, leaving the other methods free to run meanwhile.
    testutil::SocketHandle fd = testutil::AcceptConnection(listener_.fd);
    if (fd == testutil::kNoSocket) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      testutil::CloseSocket(fd);
      return;
    }
    // Recorded before the behaviour is looked at, so connections closed at once are counted too.
    arrivals_.push_back(Clock::now());
    changed_.notify_all();
    // Such a socket never enters openFds_, so the destructor cannot close it a second time.
    if (options_.behaviour == Behaviour::CloseAtOnce) {
      testutil::CloseSocket(fd);
      continue;
    }
    openFds_.push_back(fd);
    if (options_.behaviour == Behaviour::NeverAnswer) continue;
    workers_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

namespace {

// The opening on one connection: TLS if any, the request, then either the
// upgrade (the stream is handed over) or the HTTP answer.
template <class WebSocket, class Upgraded, class Answer>
void serveOpening(std::unique_ptr<WebSocket>& ws, bool secure, const Upgraded& upgraded,
                  const Answer& answer) {
  boost::system::error_code ec;
  // A plain tcp::socket has no handshake, so this branch must not be compiled for it.
  if constexpr (!std::is_same_v<typename WebSocket::next_layer_type, tcp::socket>) {
    if (secure) ws->next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
  }
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  http::read(ws->next_layer(), buffer, parser, ec);
  if (ec) return;
  http::request<http::string_body> request = parser.release();
  if (ws::is_upgrade(request)) {
    ws->accept(request, ec);
    if (ec) return;
    // Moving the stream out leaves the caller's pointer null, which is how serveConnection knows
    // the socket is no longer its to close.
    upgraded(std::string(request.target()), std::move(ws));
    return;
  }
  HTTPExchange exchange;
  exchange.method = std::string(request.method_string());
  exchange.target = std::string(request.target());
  for (const auto& field : request) {
    // When a header is repeated, the last value wins.
    exchange.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  exchange.body = request.body();
  HTTPReply reply = answer(exchange);
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::connection, "close");
  response.body() = reply.body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  response.prepare_payload();
  http::write(ws->next_layer(), response, ec);
  if constexpr (!std::is_same_v<typename WebSocket::next_layer_type, tcp::socket>) {
    ws->next_layer().shutdown(ec);
  }
}

}  // namespace

void TestServer::serveConnection(testutil::SocketHandle fd) {
  testutil::SetSocketTimeouts(fd, kOpeningTimeoutSeconds);
  // Held by pointer so its address stays the same when it moves into the connection along with the
  // stream that refers to it.
  auto io = std::make_unique<asio::io_context>(1);
  auto forget = [&] {
    std::lock_guard lock(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  };
  auto answer = [&](const HTTPExchange& exchange) {
    if (!options_.http) return HTTPReply{404, R"({"error":"not found"})"};
    return options_.http(exchange);
  };
  auto hand = [&](const std::string& target, auto ws) {
    using WebSocket = typename decltype(ws)::element_type;
    // Delisted before the Connection takes over, or the destructor could shut down or close a
    // descriptor it no longer owns.
    forget();
    testutil::SetSocketTimeouts(fd, 0);
    auto connection = std::make_unique<detail::StreamConnection<WebSocket>>(
        std::move(io), std::move(ws), options_.readLimit, options_.writeTimeout, tls_);
    // Target and connection are published under one lock, so a test that got a connection from
    // Accept also finds its target.
    std::lock_guard lock(mu_);
    upgradeTargets_.push_back(target);
    upgraded_.push_back(std::move(connection));
    changed_.notify_all();
  };
  boost::system::error_code ec;
  if (tls_) {
    using WebSocket = ws::stream<ssl::stream<tcp::socket>>;
    auto ws = std::make_unique<WebSocket>(tcp::socket(*io),
                                          *std::static_pointer_cast<ssl::context>(tls_));
    beast::get_lowest_layer(*ws).assign(tcp::v4(), fd, ec);
    serveOpening(ws, true, hand, answer);
    // Still set means no upgrade took place. The descriptor is delisted before closing, since the
    // system may reuse its number at once.
    if (ws) {
      forget();
      detail::closeSocket(*ws);
    }
  } else {
    using WebSocket = ws::stream<tcp::socket>;
    auto ws = std::make_unique<WebSocket>(*io);
    beast::get_lowest_layer(*ws).assign(tcp::v4(), fd, ec);
    serveOpening(ws, false, hand, answer);
    if (ws) {
      forget();
      detail::closeSocket(*ws);
    }
  }
}

}  // namespace velto::net::websocket::testing
