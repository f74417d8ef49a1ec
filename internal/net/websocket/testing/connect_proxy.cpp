#include "internal/net/websocket/testing/connect_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "internal/testutil/loopback_listener.h"
#include "internal/testutil/socket.h"

namespace velto::net::websocket::testing {

namespace {

using testutil::SocketHandle;

constexpr size_t kMaxHeader = 16384;
constexpr int kHeaderWaitMs = 10000;
// Shutting a socket down wakes a poll on it on POSIX but not on Windows:
// waits go in slices this long, checking between them whether the proxy
// stops.
constexpr int kStopCheckMs = 200;

// Waits until one of entries is readable (true), the proxy stops, or
// limitMs pass (-1: no limit).
bool waitReadable(testutil::PollEntry* entries, size_t count, int limitMs,
                  const std::function<bool()>& stopping) {
  for (int waited = 0; limitMs < 0 || waited < limitMs; waited += kStopCheckMs) {
    if (stopping()) return false;
    int slice = limitMs < 0 ? kStopCheckMs : std::min(kStopCheckMs, limitMs - waited);
    int ready = testutil::PollSockets(entries, count, slice);
    if (ready < 0) return false;
    if (ready > 0) return true;
  }
  return false;
}

// The request header up to its blank line, read a byte at a time so that
// nothing of the tunnel is taken with it.
bool readHeader(SocketHandle fd, std::string& header, const std::function<bool()>& stopping) {
  while (header.size() < kMaxHeader) {
    testutil::PollEntry p{fd, POLLIN, 0};
    if (!waitReadable(&p, 1, kHeaderWaitMs, stopping)) return false;
    char c;
    long n = testutil::ReceiveSome(fd, &c, 1);
    if (n <= 0) return false;
    header += c;
    if (header.ends_with("\r\n\r\n")) return true;
  }
  return false;
}

std::string headerValue(const std::string& header, const std::string& name) {
  size_t start = header.find("\r\n");
  while (start != std::string::npos && start + 2 < header.size()) {
    size_t end = header.find("\r\n", start + 2);
    if (end == std::string::npos) break;
    std::string line = header.substr(start + 2, end - start - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      if (key == name) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
      }
    }
    start = end;
  }
  return "";
}

// Copies both ways until either side ends or the proxy stops.
void relay(SocketHandle a, SocketHandle b, const std::function<bool()>& stopping) {
  char buffer[16384];
  testutil::PollEntry fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (waitReadable(fds, 2, -1, stopping)) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      long n = testutil::ReceiveSome(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0 || !testutil::SendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(std::string requiredAuthorization)
    : requiredAuthorization_(std::move(requiredAuthorization)) {
  listener_ = testutil::ListenOnLoopback(16);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (SocketHandle fd : fds_) testutil::ShutdownSocket(fd);
  }
  testutil::WakeAccept(listener_);
  acceptor_.join();
  testutil::CloseSocket(listener_.fd);
  for (std::thread& worker : workers_) worker.join();
}

std::vector<std::string> ConnectProxy::Targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::acceptLoop() {
  while (true) {
    SocketHandle fd = testutil::AcceptConnection(listener_.fd);
    if (fd == testutil::kNoSocket) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      testutil::CloseSocket(fd);
      return;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(SocketHandle client) {
  SocketHandle upstream = testutil::kNoSocket;
  std::function<bool()> stopping = [this] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  auto track = [&](SocketHandle fd, bool add) {
    std::lock_guard lock(mu_);
    if (add) {
      if (stopping_) return false;
      fds_.push_back(fd);
    } else {
      fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }
    return true;
  };
  std::string header;
  if (readHeader(client, header, stopping)) {
    // "CONNECT host:port HTTP/1.1"
    size_t first = header.find(' ');
    size_t second = header.find(' ', first + 1);
    std::string method = header.substr(0, first);
    std::string target = first == std::string::npos || second == std::string::npos
                             ? ""
                             : header.substr(first + 1, second - first - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    size_t colon = target.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    std::string reply;
    if (method != "CONNECT" || port <= 0) {
      reply = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    } else if (!requiredAuthorization_.empty() &&
               headerValue(header, "proxy-authorization") != requiredAuthorization_) {
      reply = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    } else if ((upstream = testutil::ConnectToLoopback(port)) == testutil::kNoSocket) {
      reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    } else {
      reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    }
    bool sent = testutil::SendAll(client, reply.data(), reply.size());
    if (upstream != testutil::kNoSocket) {
      if (sent && track(upstream, true)) {
        relay(client, upstream, stopping);
        track(upstream, false);
      }
      testutil::CloseSocket(upstream);
    }
  }
  track(client, false);
  testutil::CloseSocket(client);
}

}  // namespace velto::net::websocket::testing
