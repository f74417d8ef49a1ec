// TLS in front of the server, for operators without a reverse proxy: each
// connection's TLS is completed here and its plain bytes travel over a
// local socket pair whose other end the server serves as if it had accepted
// it from the client's address (RendezvousServer::ServeConnection). So the
// HTTP endpoints and the hosts' WebSocket work over TLS unchanged, and every
// limit still counts the client's own address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::rendezvous {

struct TLSOptions {
  std::string certificateFile;  // PEM, the certificate and its chain
  std::string keyFile;          // PEM, the private key
  // Connections at once, in total and from one source address; handshakes
  // cost the server more than the client, so they are counted from accept.
  size_t maxConnections = 60000;
  size_t maxConnectionsPerSource = 1100;
  std::chrono::milliseconds handshakeTimeout{10000};
  // Any one write to a client; one that reads nothing is let go.
  std::chrono::milliseconds writeTimeout{60000};
};

// Receives the plain end of each connection and the client's address.
using PlainConnection =
    std::function<void(intptr_t socketHandle, const std::string& remoteIP, uint16_t remotePort)>;

class TLSFront {
 public:
  // Loads the certificate and key; their failure is returned.
  static base::Result<std::unique_ptr<TLSFront>> Open(TLSOptions options, PlainConnection deliver);
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  // Accepts TLS clients on the listening socket (which stays the caller's)
  // until Close; then returns.
  base::Error Serve(intptr_t listenerHandle);
  // Stops accepting and closes every connection.
  void Close();

  size_t Connections() const;

 private:
  TLSFront() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::rendezvous
