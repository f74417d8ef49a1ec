// A WebSocket client: dials ws:// and wss:// addresses, directly or through
// the HTTP proxy the environment names, verifies the server's certificate
// and host name against the system's trust store, and then reads and writes
// whole messages under deadlines. Built on Boost.Beast; this header names no
// Boost type.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::net::websocket {

// The environment variable that names a PEM file of certificate
// authorities trusted besides the system's (for a private rendezvous
// server). The HTTPS client honours the same variable. Verification itself
// can never be switched off.
inline constexpr std::string_view kExtraCAFileVariable = "VELTO_EXTRA_CA_FILE";

struct DialOptions {
  // The whole opening: name resolution, TCP, the proxy's tunnel, TLS and
  // the WebSocket upgrade.
  std::chrono::milliseconds handshakeTimeout{8000};
  // Longer incoming messages end the connection.
  size_t readLimit = 1 << 20;
  // One outgoing message must be written within this time.
  std::chrono::milliseconds writeTimeout{5000};
  // "http://[user:password@]host:port" of an HTTP proxy that tunnels with
  // CONNECT, or "" for none. Unset: ProxyFromEnvironment.
  std::optional<std::string> proxy;
  // PEM file of extra trusted authorities. Unset: kExtraCAFileVariable's
  // value, when set and not empty.
  std::optional<std::string> extraCAFile;
};

// The connection ended: closed by this side (Close), or the read or write
// deadline passed (which also closes it). Recognise with Error::Is.
const base::Error& ErrClosed();           // "websocket connection closed"
const base::Error& ErrReadTimeout();      // "websocket read deadline exceeded"
const base::Error& ErrWriteTimeout();     // "websocket write deadline exceeded"
const base::Error& ErrMessageTooLarge();  // "websocket message exceeds read limit"

// One open connection. One thread may read while others write; writes are
// taken one after the other. Any failure of a read or write closes the
// connection, after which every call fails at once.
class Connection {
 public:
  virtual ~Connection() = default;

  // The next whole message, text or binary, if one arrives within timeout.
  virtual base::Result<std::string> Read(std::chrono::milliseconds timeout) = 0;
  // Sends text as one text message within the write timeout.
  virtual base::Error WriteText(std::string_view text) = 0;
  // Closes the connection from any thread; a read or write under way ends
  // with ErrClosed. Harmless more than once.
  virtual void Close() = 0;
};

// Opens a connection to url (ws:// or wss://; the path "/" when it has
// none). The end of ctx during the opening abandons it with ctx's error;
// afterwards ctx plays no part.
base::Result<std::unique_ptr<Connection>> Dial(const base::Context& ctx, std::string_view url,
                                               const DialOptions& options = {});

}  // namespace velto::net::websocket
