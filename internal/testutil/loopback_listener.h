// A TCP socket listening on 127.0.0.1 at a port the system picks, for the
// test servers and proxies that stand in for the network.
#pragma once

#include "internal/testutil/socket.h"

namespace velto::testutil {

struct LoopbackListener {
  // kNoSocket (-1 on POSIX) when the socket could not be made, bound or
  // put to listen
  SocketHandle fd = kNoSocket;
  int port = 0;
};

inline LoopbackListener ListenOnLoopback(int backlog) {
  LoopbackListener out;
  SocketHandle fd = MakeStreamSocket();
  if (fd == kNoSocket) return out;
#ifndef _WIN32
  // Windows lets SO_REUSEADDR take over a port another socket listens on;
  // a fresh port needs nothing there.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(fd);
    return out;
  }
  out.fd = fd;
  out.port = ntohs(addr.sin_port);
  return out;
}

// Makes a thread blocked accepting on listener return, for a server that
// stops. Shutting a listening socket down does it on POSIX; Windows leaves
// that thread blocked, so there it is handed a connection of its own. Either
// way the accepting loop checks its stop flag after every accept, and the
// listener stays open until that thread has ended.
inline void WakeAccept(const LoopbackListener& listener) {
#ifdef _WIN32
  SocketHandle wake = ConnectToLoopback(listener.port);
  if (wake != kNoSocket) CloseSocket(wake);
#else
  ::shutdown(listener.fd, SHUT_RDWR);
#endif
}

}  // namespace velto::testutil
