// Test-only: an HTTP proxy on 127.0.0.1 that tunnels CONNECT requests.
// Every host it is asked for is reached at 127.0.0.1 (so tests can use
// names that no resolver knows), and it remembers what it was asked.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/loopback_listener.h"

namespace velto::net::websocket::testing {

class ConnectProxy {
 public:
  // requiredAuthorization: the Proxy-Authorization value to insist on (407
  // without it), or "" for none.
  explicit ConnectProxy(std::string requiredAuthorization = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return listener_.port; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

  // The CONNECT targets asked for, in order, tunnelled or not.
  std::vector<std::string> Targets();

 private:
  void acceptLoop();
  void serve(testutil::SocketHandle client);

  const std::string requiredAuthorization_;
  testutil::LoopbackListener listener_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::string> targets_;
  std::vector<testutil::SocketHandle> fds_;  // every socket of a tunnel still open
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velto::net::websocket::testing
