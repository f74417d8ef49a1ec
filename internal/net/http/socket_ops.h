// The few things the server does with its sockets that Asio does not say
// portably: each platform library (linux/, later win32/) implements them.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "internal/base/error.h"

namespace velto::net::http::detail {

// Gives acceptor a copy of the caller's listening socket, which the caller
// keeps owning. Fails for anything but a TCP listener.
base::Error AdoptListener(intptr_t listenerHandle, boost::asio::ip::tcp::acceptor& acceptor);

// What a look at a connection with a request under way shows, without
// taking anything from it.
enum class PeerActivity {
  Quiet,  // nothing to read yet
  Data,   // bytes wait (a pipelined request)
  Gone,   // the client closed or reset the connection
};
PeerActivity PeekPeer(boost::asio::ip::tcp::socket& socket);

// Sends what the socket takes at once of answer, closes the sending side and
// reads what the client sent already, so that closing does not reset the
// connection under the answer. Never blocks; failures need no handling,
// since the socket is closed right after.
void SendAndDrain(boost::asio::ip::tcp::socket& socket, std::string_view answer);

// Accept failures to wait out (descriptors or memory ran short) and those
// of one connection only (it went away before it was accepted).
bool IsResourceShortage(const boost::system::error_code& ec);
bool IsAbortedConnection(const boost::system::error_code& ec);

}  // namespace velto::net::http::detail
