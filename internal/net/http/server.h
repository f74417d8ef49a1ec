// The program's HTTP/1.1 server: accepts on a listening socket it is given,
// reads each request whole under the time and size limits below, runs the
// handler on a worker thread of its own and writes the answer. Keep-alive
// connections are reused until they idle out. Connections and handler
// threads are bounded in number, in total and per source address, so that
// clients on the LAN cannot exhaust the process's descriptors or threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velto::net::http {

using base::Context;
using base::Error;

struct BodyAllowance {
  size_t maxBytes = 0;
  // Released when the request is over; may be empty.
  std::shared_ptr<void> grant;
};

struct ServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent: path and query
  std::string path;    // target up to "?"
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool bodyTooLarge = false;  // body is empty then
  // What ServerLimits::bodyLimit granted the request; empty without one.
  std::shared_ptr<void> bodyGrant;
  // The peer as "ip:port", IPv6 in brackets ("[::1]:5000"); IPv4 peers of a
  // dual-stack socket appear as IPv4 ("127.0.0.1:5000").
  std::string remoteAddress;
  // Ends when the client goes away or the server is closed.
  Context context;

  // The first field with this name (letter case ignored); empty when none.
  std::string Header(std::string_view name) const;
};

struct ServerResponse {
  // 0: answer nothing and close the connection.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces a field of the same name (letter case ignored) or adds one.
  void SetHeader(std::string_view name, std::string_view value);
};

struct ServerLimits {
  // From the first byte of a request (or the connection's start) until its
  // header is complete.
  std::chrono::milliseconds readHeader{5000};
  // From the same start until the body is complete.
  std::chrono::milliseconds read{10000};
  // From the end of the header until the answer has been written; the
  // handler's own time counts against it.
  std::chrono::milliseconds write{40000};
  // How long a kept-alive connection may wait for its next request: of a
  // client on loopback, and of any other. A client of the LAN reconnects
  // cheaply, while its idle connection holds a place others may need.
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds remoteIdle{10000};
  // Request line and header fields together; more is answered 431.
  size_t maxHeaderBytes = 16384;
  // Bodies longer than this are not read: the handler sees bodyTooLarge and
  // the connection is closed after the answer.
  size_t maxBodyBytes = 65536;
  // When set, the body limit of each request (at most maxBodyBytes), chosen
  // from its request line and header fields before any of the body is read:
  // a route that takes more than the others, and only from a client it
  // knows, say. A Content-Length above it is refused as above without
  // reading; a chunked body counts against it as it arrives. It runs on the
  // server's I/O thread and must return at once. The grant it gives stays
  // with the request until the handler has returned (as
  // ServerRequest::bodyGrant), or until the connection ends.
  std::function<BodyAllowance(const ServerRequest& head)> bodyLimit;

  // Connections open at once, in total and from one source (an IPv4
  // address, or an IPv6 /64). 256 is a quarter of the 1,024 descriptors a
  // process commonly may hold, which leaves the rest to the display, the
  // sessions' sockets and the configuration files; 16 is far more than a
  // controller needs (one or two) and more than a browser opens (six). At
  // a limit a new connection takes the place of one with no request under
  // way from the source holding the most, or is answered 503 and closed.
  size_t maxConnections = 256;
  size_t maxConnectionsPerSource = 16;
  // Handler threads running at once. The local API's handlers answer at
  // once or wait (for an offer's session, the local user's consent), so 64
  // serves every controller a host has at a time, well within the threads
  // and stack address space of a desktop process. Further requests wait for
  // a place, the sources with the fewest handlers running first, for at
  // most handlerWait and within the write time; then they are answered 503.
  size_t maxHandlers = 64;
  std::chrono::milliseconds handlerWait{10000};
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// A connection whose request asked to switch protocols (a WebSocket
// handshake, say), handed over whole: the server has answered nothing, and
// the socket and whatever the client sent beyond the request are the
// taker's from now on.
struct UpgradedConnection {
  // Method, target, path, header fields and remote address; no body, and a
  // context that is never cancelled.
  ServerRequest request;
  std::string readAhead;
  // The connected socket; the taker closes it.
  intptr_t socketHandle = -1;
};

// Requests to one path that ask to switch protocols ("Connection: upgrade"
// with an "Upgrade" field, HTTP/1.1 GET, no body) go to take instead of the
// handler, before any handler thread is started. The server forgets the
// connection then: it no longer counts against the server's limits, so the
// taker keeps limits of its own. take runs on the server's I/O thread and
// must return at once. Any other request to the path reaches the handler.
struct UpgradeRoute {
  std::string path;
  std::function<void(UpgradedConnection)> take;
};

// What Serve returns once Shutdown or Close has been called: "http: Server
// closed". Recognise it with Error::Is.
const Error& ErrServerClosed();

class Server {
 public:
  explicit Server(Handler handler, ServerLimits limits = {}, UpgradeRoute upgrade = {});
  // Closes the server (as Close) and waits for its threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on the listening socket (which stays owned by the caller) until
  // Shutdown or Close; then returns ErrServerClosed. An accept failure other
  // than running out of descriptors ends it with that error.
  Error Serve(intptr_t listenerHandle);

  // Serves a connection accepted elsewhere (the plain side of a TLS
  // terminator, say) as if a listener had accepted it from remoteIP and
  // remotePort, the address its limits and remoteAddress count. The socket
  // is the server's from now on; it is closed at once when the server is
  // shutting down or the address is not an IP address.
  void ServeConnection(intptr_t socketHandle, const std::string& remoteIP, uint16_t remotePort);

  // Stops accepting, closes idle connections, and waits until every
  // request under way has been answered and its connection closed, or
  // until ctx ends (then ctx's error; the caller may Close).
  Error Shutdown(const Context& ctx);

  // Stops at once: every connection is closed and every request's context
  // cancelled. Handlers still running finish on their own threads; their
  // answers are dropped.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace velto::net::http
