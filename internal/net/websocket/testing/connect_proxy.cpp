#include "internal/net/websocket/testing/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/testutil/loopback_listener.h"

namespace velto::net::websocket::testing {

namespace {

constexpr size_t kMaxHeader = 16384;
constexpr int kHeaderWaitMs = 10000;

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The request header up to its blank line, read a byte at a time so that
// nothing of the tunnel is taken with it.
bool readHeader(int fd, std::string& header) {
  while (header.size() < kMaxHeader) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kHeaderWaitMs) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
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

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until either side ends.
void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(std::string requiredAuthorization)
    : requiredAuthorization_(std::move(requiredAuthorization)) {
  testutil::LoopbackListener listener = testutil::ListenOnLoopback(16);
  listen_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_);
  for (std::thread& worker : workers_) worker.join();
}

std::vector<std::string> ConnectProxy::Targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::acceptLoop() {
  while (true) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(int client) {
  int upstream = -1;
  auto track = [&](int fd, bool add) {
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
  if (readHeader(client, header)) {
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
    } else if ((upstream = connectLoopback(port)) < 0) {
      reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    } else {
      reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    }
    bool sent = sendAll(client, reply.data(), reply.size());
    if (upstream >= 0) {
      if (sent && track(upstream, true)) {
        relay(client, upstream);
        track(upstream, false);
      }
      ::close(upstream);
    }
  }
  track(client, false);
  ::close(client);
}

}  // namespace velto::net::websocket::testing
