// Test-only: the few socket calls the test servers and proxies make, the
// same way on POSIX and on Windows (Winsock started on first use, no
// SIGPIPE, timeouts in seconds).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>

namespace velto::testutil {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
using PollEntry = pollfd;
#endif

// Winsock must be started before the first socket is made; once per
// process is enough, and it is never stopped.
inline bool StartSockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
#else
  return true;
#endif
}

inline void CloseSocket(SocketHandle socket) {
#ifdef _WIN32
  ::closesocket(socket);
#else
  ::close(socket);
#endif
}

// Ends both directions. On POSIX this also wakes a thread blocked in a
// receive on the socket; on Windows that thread only wakes when the peer,
// told by the FIN, closes its end.
inline void ShutdownSocket(SocketHandle socket) {
#ifdef _WIN32
  ::shutdown(socket, SD_BOTH);
#else
  ::shutdown(socket, SHUT_RDWR);
#endif
}

// A stream socket, not inherited by child processes.
inline SocketHandle MakeStreamSocket() {
  if (!StartSockets()) return kNoSocket;
#ifdef _WIN32
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// The next connection on a listening socket, or kNoSocket when accepting
// failed (for a reason other than a signal).
inline SocketHandle AcceptConnection(SocketHandle listener) {
#ifdef _WIN32
  return ::accept(listener, nullptr, nullptr);
#else
  while (true) {
    int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0 || errno != EINTR) return socket;
  }
#endif
}

// A connection to 127.0.0.1:port, or kNoSocket.
inline SocketHandle ConnectToLoopback(int port) {
  SocketHandle socket = MakeStreamSocket();
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port));
  if (::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseSocket(socket);
    return kNoSocket;
  }
  return socket;
}

// recv: the count of bytes read, 0 at the end of the stream, below 0 on a
// failure (a signal included).
inline long ReceiveSome(SocketHandle socket, char* buffer, size_t size) {
#ifdef _WIN32
  return ::recv(socket, buffer, static_cast<int>(size), 0);
#else
  return static_cast<long>(::recv(socket, buffer, size, 0));
#endif
}

// send: the count of bytes sent, below 0 on a failure (a signal included);
// a peer that has gone never raises SIGPIPE.
inline long SendSome(SocketHandle socket, const char* data, size_t size) {
#ifdef _WIN32
  return ::send(socket, data, static_cast<int>(size), 0);
#else
  return static_cast<long>(::send(socket, data, size, MSG_NOSIGNAL));
#endif
}

// Sends all of data, retrying after signals; false when the connection
// failed first.
inline bool SendAll(SocketHandle socket, const char* data, size_t size) {
  while (size > 0) {
    long n = SendSome(socket, data, size);
#ifndef _WIN32
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Bounds every blocking receive and send on socket; 0 seconds: no bound.
inline void SetSocketTimeouts(SocketHandle socket, int seconds) {
#ifdef _WIN32
  DWORD limit = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
#else
  timeval limit{};
  limit.tv_sec = seconds;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#endif
}

// poll (WSAPoll on Windows): the count of entries ready, 0 after
// timeoutMs (-1: no limit), below 0 on a failure.
inline int PollSockets(PollEntry* entries, size_t count, int timeoutMs) {
#ifdef _WIN32
  return ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
#else
  return ::poll(entries, static_cast<nfds_t>(count), timeoutMs);
#endif
}

}  // namespace velto::testutil
