// The program's HTTP/1.1 server: accepts on a listening socket it is given,
// reads each request whole under the time and size limits below, runs the
// handler on a worker thread of its own and writes the answer. Keep-alive
// connections are reused until they idle out.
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

namespace velto::base::http {

struct ServerLimits {
  // From the first byte of a request (or the connection's start) until its
  // header is complete.
  std::chrono::milliseconds readHeader{5000};
  // From the same start until the body is complete.
  std::chrono::milliseconds read{10000};
  // From the end of the header until the answer has been written; the
  // handler's own time counts against it.
  std::chrono::milliseconds write{40000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{60000};
  // Request line and header fields together; more is answered 431.
  size_t maxHeaderBytes = 16384;
  // Bodies longer than this are not read: the handler sees bodyTooLarge and
  // the connection is closed after the answer.
  size_t maxBodyBytes = 65536;
};

struct ServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent: path and query
  std::string path;    // target up to "?"
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool bodyTooLarge = false;  // body is empty then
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

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// What Serve returns once Shutdown or Close has been called: "http: Server
// closed". Recognise it with Error::Is.
const Error& ErrServerClosed();

class Server {
 public:
  explicit Server(Handler handler, ServerLimits limits = {});
  // Closes the server (as Close) and waits for its threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on the listening socket (which stays owned by the caller) until
  // Shutdown or Close; then returns ErrServerClosed. An accept failure other
  // than running out of descriptors ends it with that error.
  Error Serve(intptr_t listenerHandle);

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

}  // namespace velto::base::http
