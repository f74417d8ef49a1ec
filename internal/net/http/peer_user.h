// Who is at the other end of a loopback connection. Any user of the machine
// can reach a port on 127.0.0.1, so an address says only "this machine";
// the system's socket table says which user's process holds the client's
// socket. Each platform library (linux/, win32/) reads its own table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::net::http {

// Whether the client end of a loopback TCP connection to this process's
// port serverPort, seen here as remoteAddress ("ip:port" or "[ip]:port", as
// ServerRequest writes it), belongs to a process of the user this process
// runs as. False whenever that cannot be told: an address that is not
// loopback, a socket that is gone, a table that cannot be read.
bool PeerIsSameUser(std::string_view remoteAddress, uint16_t serverPort);

// One end of a TCP connection: an IPv6 address (an IPv4 one as
// IPv4-mapped, "::ffff:a.b.c.d") and a port.
struct TCPEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  bool operator==(const TCPEndpoint&) const = default;
};

// remoteAddress as ServerRequest writes it; nothing for any other text.
std::optional<TCPEndpoint> ParseTCPEndpoint(std::string_view text);

namespace detail {

// The platform's part: whether the socket whose local end is client and
// whose remote end has the port serverPort belongs to this process's user.
bool ClientSocketIsSameUser(const TCPEndpoint& client, uint16_t serverPort);

}  // namespace detail

}  // namespace velto::net::http
