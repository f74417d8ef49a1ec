// Test-only: a WebSocket and HTTP server on 127.0.0.1, with or without TLS.
// Upgrade requests become server-side connections that the test takes with
// Accept and drives through the Connection interface; other requests go to
// an HTTP handler. It can also misbehave on purpose: close every connection
// at once, or never answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/websocket/client.h"
#include "internal/testutil/loopback_listener.h"

namespace velto::net::websocket::testing {

struct HTTPExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HTTPReply {
  int status = 200;
  std::string body;
};

class TestServer {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Behaviour {
    Serve,        // answer upgrades and requests
    CloseAtOnce,  // close every connection as soon as it arrives
    NeverAnswer,  // keep connections open and silent
  };

  struct Options {
    // TLS with this certificate chain and key when both are set.
    std::string certFile;
    std::string keyFile;
    Behaviour behaviour = Behaviour::Serve;
    // Plain HTTP requests; absent: 404.
    std::function<HTTPReply(const HTTPExchange&)> http;
    // Longest message the server side reads.
    size_t readLimit = 16 << 20;
    std::chrono::milliseconds writeTimeout{10000};
  };

  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return listener_.port; }
  // "ws://127.0.0.1:port" + path, or wss:// with TLS; host replaces the
  // address when given.
  std::string URL(const std::string& path = "/ws", const std::string& host = "") const;

  // The next upgraded connection, or null when none arrives within limit.
  std::unique_ptr<Connection> Accept(std::chrono::milliseconds limit);
  // Waits until at least n TCP connections have arrived.
  bool WaitForConnections(size_t n, std::chrono::milliseconds limit);
  // When each TCP connection arrived.
  std::vector<Clock::time_point> ConnectionTimes();
  // The request targets of the upgrades, in order.
  std::vector<std::string> UpgradeTargets();

 private:
  void acceptLoop();
  void serveConnection(testutil::SocketHandle fd);

  const Options options_;
  testutil::LoopbackListener listener_;
  std::shared_ptr<void> tls_;  // the server's TLS context, when TLS is on

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::string> upgradeTargets_;
  std::deque<std::unique_ptr<Connection>> upgraded_;
  std::vector<testutil::SocketHandle> openFds_;  // connections still in their opening
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velto::net::websocket::testing
