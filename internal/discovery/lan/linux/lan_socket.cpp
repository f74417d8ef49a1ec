/*
 * Provides a broadcast-capable IPv4 UDP socket whose blocked reader can be woken from another
 * thread. Open parses the address, binds the socket and pairs it with an eventfd; Receive polls
 * both descriptors until a datagram, the deadline or Close ends the wait. Close sets an atomic
 * flag and then signals the eventfd, while the descriptors themselves stay open until the
 * destructor. The deadline and closed conditions are reported through two shared error objects,
 * other failures as text built from errno.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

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

base::Error SystemError(std::string_view op, int code) {
  return base::Error::New(std::string(op) + ": " + std::strerror(code));
}

// "host:port" with an IPv4 host (or none) into a socket address.
base::Result<sockaddr_in> ParseIPv4Address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("address " + std::string(text) + ": missing port");
  }
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars accepts a minus sign and stops at the first non-digit, hence the range and end
  // checks: "-1" parses but is out of range, and "80x" stops early. Port 0 passes, which lets bind
  // pick a free port.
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

class PosixLANSocket final : public LANSocket {
 public:
  PosixLANSocket(int fd, int wakeFd) : fd_(fd), wake_fd(wakeFd) {}
  // Descriptors are closed here and not in Close, so a reader still inside poll cannot end up on a
  // number the system has reused. The object must therefore outlive any running Receive.
  ~PosixLANSocket() override {
    ::close(fd_);
    ::close(wake_fd);
  }

  base::Result<LANDatagram> Receive(size_t bufferSize,
                                    std::optional<Clock::time_point> deadline) override {
    std::string buffer(bufferSize, '\0');
    for (;;) {
      if (closed_.load()) return ErrLANSocketClosed();
      int timeoutMs = -1;
      if (deadline) {
        // Rounding up keeps the last fraction of a millisecond: 0.3 ms left waits 1 ms, where
        // rounding down would report the deadline early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return ErrLANDeadline();
        // The cap, about 12 days, keeps the value within an int; a longer wait simply goes round
        // the loop again.
        timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return SystemError("poll", errno);
      }
      if (closed_.load()) return ErrLANSocketClosed();
      // A timeout returns to the top, where the deadline is checked. POLLERR goes on to recvfrom,
      // which fetches and clears the pending error; skipping it would make poll return at once
      // again and again.
      if (ready == 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      // Readiness is only a hint, since the datagram may be gone by now; MSG_DONTWAIT turns that
      // into EAGAIN instead of a block that Close could not interrupt.
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        // ICMP errors from earlier sends show up here on Linux; they say
        // nothing about this socket, so they do not end the reading.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED ||
            errno == EHOSTUNREACH || errno == ENETUNREACH) {
          continue;
        }
        return SystemError("read udp", errno);
      }
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      // Cuts the buffer to the bytes received; an empty datagram gives an empty string, not an
      // error.
      buffer.resize(static_cast<size_t>(n));
      return LANDatagram{std::move(buffer), ip, ntohs(from.sin_port)};
    }
  }

  base::Error SendTo(std::string_view bytes, const std::string& ip, int port) override {
    base::Result<sockaddr_in> to = ParseIPv4Address(ip + ":" + std::to_string(port));
    if (!to.ok()) return to.error();
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&*to), sizeof(sockaddr_in));
    if (n < 0) return SystemError("write udp", errno);
    return base::Error();
  }

  void Close() override {
    // The exchange lets just the first call write. The flag is set before the write, so a reader
    // woken by it finds closed_ true.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    // The counter cannot overflow from a single write; a failure would only
    // mean a reader already woke.
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
  }

  // Gives the port actually bound, which matters after opening with port 0; returns 0 on failure.
  int LocalPort() const override {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

 private:
  int fd_;
  // Never read, so once written it stays readable and wakes every current and later poll.
  int wake_fd;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::shared_ptr<LANSocket>> LANSocket::Open(std::string_view address) {
  base::Result<sockaddr_in> addr = ParseIPv4Address(address);
  if (!addr.ok()) return addr.error();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  int on = 1;
  // Without this option Linux refuses sends to broadcast addresses with EACCES.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
    // Saved first because close may overwrite errno.
    int code = errno;
    ::close(fd);
    return SystemError("setsockopt", code);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_in)) != 0) {
    int code = errno;
    ::close(fd);
    return SystemError("listen udp " + std::string(address), code);
  }
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int code = errno;
    ::close(fd);
    return SystemError("eventfd", code);
  }
  return std::shared_ptr<LANSocket>(std::make_shared<PosixLANSocket>(fd, wakeFd));
}

}  // namespace velto::discovery
