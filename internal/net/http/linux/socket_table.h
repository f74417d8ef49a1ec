// The kernel's table of TCP sockets (/proc/net/tcp and /proc/net/tcp6), read
// for the owner of a connection's client socket. Apart from the reading of
// the files so that tests can feed it rows.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/net/http/peer_user.h"

namespace velto::net::http::detail {

// What the rows seen so far say of the client socket.
struct ClientOwners {
  int sameUser = 0;   // live rows of the client socket owned by the user looked for
  int otherUser = 0;  // live rows of the client socket owned by anyone else
};

// Adds the rows of one table (the whole text of the file, heading included)
// whose local end is client and whose remote end has the port serverPort,
// sorted by whether their owner is uid. Rows without a socket behind them
// (TIME_WAIT, and connections their process has let go, which the kernel
// lists with inode 0 and uid 0) are skipped: they belong to nobody now.
void ScanSocketTable(std::string_view table, const TCPEndpoint& client, uint16_t serverPort,
                     uint32_t uid, ClientOwners& owners);

}  // namespace velto::net::http::detail
