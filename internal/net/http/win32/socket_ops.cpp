#include "internal/net/http/socket_ops.h"

#include <winsock2.h>

#include <string>

#include "internal/base/win32/wide.h"

namespace velto::net::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

std::string wsaText(int code) { return base::win32::SystemMessage(static_cast<unsigned>(code)); }

}  // namespace

base::Error AdoptListener(intptr_t listenerHandle, tcp::acceptor& acceptor) {
  auto listener = static_cast<SOCKET>(listenerHandle);
  // A second handle to the same socket, so the caller keeps its own.
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(listener, GetCurrentProcessId(), &info) != 0) {
    return base::Error::New("http: listener: " + wsaText(WSAGetLastError()));
  }
  SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) {
    return base::Error::New("http: listener: " + wsaText(WSAGetLastError()));
  }
  sockaddr_storage address{};
  int length = sizeof address;
  if (getsockname(copy, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6) ||
      info.iSocketType != SOCK_STREAM) {
    closesocket(copy);
    return base::Error::New("http: listener is not a TCP socket");
  }
  error_code ec;
  acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
  if (ec) {
    closesocket(copy);
    return base::Error::New("http: listener: " + ec.message());
  }
  return base::Error();
}

PeerActivity PeekPeer(tcp::socket& socket) {
  SOCKET s = socket.native_handle();
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  int ready = select(0, &readable, nullptr, nullptr, &now);
  if (ready == 0) return PeerActivity::Quiet;
  if (ready == SOCKET_ERROR) return PeerActivity::Gone;
  char byte;
  int n = recv(s, &byte, 1, MSG_PEEK);
  if (n > 0) return PeerActivity::Data;
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return PeerActivity::Quiet;
  return PeerActivity::Gone;
}

void SendAndDrain(tcp::socket& socket, std::string_view answer) {
  SOCKET s = socket.native_handle();
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  send(s, answer.data(), static_cast<int>(answer.size()), 0);
  shutdown(s, SD_SEND);
  char sink[4096];
  for (int i = 0; i < 16 && recv(s, sink, sizeof sink, 0) > 0; ++i) {
  }
}

bool IsResourceShortage(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == WSAEMFILE || e == WSAENOBUFS || e == ERROR_NOT_ENOUGH_MEMORY ||
         e == ERROR_OUTOFMEMORY;
}

bool IsAbortedConnection(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == WSAECONNABORTED || e == WSAECONNRESET || e == WSAEINTR || e == WSAEWOULDBLOCK ||
         e == ERROR_NETNAME_DELETED || e == ERROR_CONNECTION_ABORTED;
}

}  // namespace velto::net::http::detail
