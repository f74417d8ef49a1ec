/*
 * Works on raw descriptors beside Asio and keeps no state between calls. A listener is adopted
 * once per Serve; each accept error is then tested for shortage (back off) and for an aborted
 * connection (accept again), and anything else ends the listener. Refused connections get their
 * answer through SendAndDrain just before the close.
 */
#include "internal/net/http/socket_ops.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velto::net::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

base::Error AdoptListener(intptr_t listenerHandle, tcp::acceptor& acceptor) {
  // The acceptor closes what it holds, so it gets a duplicate; until assign succeeds, failing
  // paths must close that here.
  int fd = ::fcntl(static_cast<int>(listenerHandle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(std::string("http: listener: ") + std::strerror(errno));
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    ::close(fd);
    return base::Error::New("http: listener is not a TCP socket");
  }
  error_code ec;
  acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error::New("http: listener: " + ec.message());
  }
  return base::Error();
}

PeerActivity PeekPeer(tcp::socket& socket) {
  char byte;
  // MSG_PEEK leaves the byte for the real read; 0 means the peer has finished sending and counts
  // as Gone.
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerActivity::Data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return PeerActivity::Quiet;
  }
  return PeerActivity::Gone;
}

void SendAndDrain(tcp::socket& socket, std::string_view answer) {
  int fd = socket.native_handle();
  ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  // Closing with unread input makes TCP reset the connection, which can destroy the answer; 16
  // reads of 4096 bytes cap the draining at 65536.
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

bool IsResourceShortage(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

bool IsAbortedConnection(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EPROTO || e == ECONNRESET ||
         e == EPERM;
}

}  // namespace velto::net::http::detail
