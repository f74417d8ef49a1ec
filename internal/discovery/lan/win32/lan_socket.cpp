// The LAN discovery socket over Winsock: a blocking socket whose reader
// waits in select, in slices short enough to notice Close.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <charconv>

#include "internal/base/win32/wide.h"
#include "internal/base/win32/winsock.h"
#include "internal/discovery/lan/lan_discovery_socket.h"

namespace velto::discovery {

const base::Error& ErrLANDeadline() {
  static const base::Error err = base::Error::New("i/o timeout");
  return err;
}

const base::Error& ErrLANSocketClosed() {
  static const base::Error err = base::Error::New("use of closed network connection");
  return err;
}

namespace {

constexpr int kReceiveBufferBytes = 1 << 20;
// The longest a reader sleeps before it looks at the closed flag again.
constexpr std::chrono::milliseconds kWakeSlice{200};

base::Error systemError(std::string_view op, int code) {
  return base::Error::New(std::string(op) + ": " +
                          base::win32::SystemMessage(static_cast<unsigned long>(code)));
}

// "host:port" with an IPv4 host (or none) into a socket address.
base::Result<sockaddr_in> parseIPv4Address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("address " + std::string(text) + ": missing port");
  }
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return base::Error::New("address " + std::string(text) + ": invalid port");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Error::New("address " + std::string(text) + ": not an IPv4 address");
  }
  return addr;
}

class WinsockLANSocket final : public LANSocket {
 public:
  explicit WinsockLANSocket(SOCKET socket) : socket_(socket) {}
  ~WinsockLANSocket() override { closesocket(socket_); }

  base::Result<LANDatagram> Receive(size_t bufferSize,
                                    std::optional<Clock::time_point> deadline) override {
    std::string buffer(bufferSize, '\0');
    for (;;) {
      if (closed_.load()) return ErrLANSocketClosed();
      auto slice = kWakeSlice;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return ErrLANDeadline();
        slice = std::min(slice, left);
      }
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait{0, static_cast<long>(slice.count() * 1000)};
      int ready = select(0, &readable, nullptr, nullptr, &wait);
      if (ready == SOCKET_ERROR) return systemError("select udp", WSAGetLastError());
      if (closed_.load()) return ErrLANSocketClosed();
      if (ready == 0) continue;
      sockaddr_in from{};
      int fromLen = sizeof(from);
      int n = recvfrom(socket_, buffer.data(), static_cast<int>(buffer.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n == SOCKET_ERROR) {
        int code = WSAGetLastError();
        // A longer datagram arrives cut to the buffer, as elsewhere.
        if (code != WSAEMSGSIZE) {
          // Port-unreachable reports of earlier sends surface here on
          // Windows; they say nothing about this socket.
          if (code == WSAECONNRESET || code == WSAENETRESET || code == WSAEWOULDBLOCK ||
              code == WSAEINTR) {
            continue;
          }
          return systemError("read udp", code);
        }
      } else {
        buffer.resize(static_cast<size_t>(n));
      }
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      return LANDatagram{std::move(buffer), ip, ntohs(from.sin_port)};
    }
  }

  base::Error SendTo(std::string_view bytes, const std::string& ip, int port) override {
    base::Result<sockaddr_in> to = parseIPv4Address(ip + ":" + std::to_string(port));
    if (!to.ok()) return to.error();
    int n = sendto(socket_, bytes.data(), static_cast<int>(bytes.size()), 0,
                   reinterpret_cast<const sockaddr*>(&*to), sizeof(sockaddr_in));
    if (n == SOCKET_ERROR) return systemError("write udp", WSAGetLastError());
    return base::Error();
  }

  // A reader notices within one wake slice; an empty datagram to the
  // socket's own port wakes it at once where the socket can reach itself.
  void Close() override {
    if (closed_.exchange(true)) return;
    sockaddr_in self{};
    int len = sizeof(self);
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
    if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(socket_, "", 0, 0, reinterpret_cast<const sockaddr*>(&self), sizeof(self));
  }

  int LocalPort() const override {
    sockaddr_in addr{};
    int len = sizeof(addr);
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

 private:
  SOCKET socket_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::shared_ptr<LANSocket>> LANSocket::Open(std::string_view address) {
  if (base::Error err = base::win32::StartWinsock()) return err;
  base::Result<sockaddr_in> addr = parseIPv4Address(address);
  if (!addr.ok()) return addr.error();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return systemError("socket", WSAGetLastError());
  auto fail = [&](std::string_view op) {
    int code = WSAGetLastError();
    closesocket(s);
    return systemError(op, code);
  };
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)) !=
      0) {
    return fail("setsockopt");
  }
  // Windows gives a datagram socket a small receive buffer: a burst of
  // probes (or of replies to a scan) would crowd out the datagrams that
  // matter before the reader gets to them.
  int receiveBuffer = kReceiveBufferBytes;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
             sizeof(receiveBuffer));
  // Windows lets a second socket bind a taken UDP port unless told not to;
  // two responders on one port would split the queries between them.
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof(on)) != 0) {
    return fail("setsockopt");
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_in)) != 0) {
    return fail("listen udp " + std::string(address));
  }
  return std::shared_ptr<LANSocket>(std::make_shared<WinsockLANSocket>(s));
}

}  // namespace velto::discovery
