// The UDP socket LAN discovery needs, behind a portable interface so that the
// protocol code includes no system headers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::discovery {

// The cause of a Receive that ended because its deadline passed.
const base::Error& ErrLANDeadline();
// The cause of a Receive on a closed socket.
const base::Error& ErrLANSocketClosed();

struct LANDatagram {
  std::string bytes;   // at most the buffer size asked for
  std::string sender;  // IPv4 address of the sender, dotted decimal
  int sender_port = 0;
};

class LANSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // An IPv4 UDP socket bound to "host:port" (empty host: all local
  // addresses; port 0: chosen by the system), allowed to broadcast.
  static base::Result<std::shared_ptr<LANSocket>> Open(std::string_view address);

  virtual ~LANSocket() = default;

  // The next datagram, cut to buffer_size bytes; waits until one arrives,
  // the deadline passes (ErrLANDeadline) or Close is called
  // (ErrLANSocketClosed).
  virtual base::Result<LANDatagram> Receive(size_t bufferSize,
                                            std::optional<Clock::time_point> deadline) = 0;
  virtual base::Error SendTo(std::string_view bytes, const std::string& ip, int port) = 0;
  // Ends every current and later Receive; safe from any thread, repeatable.
  virtual void Close() = 0;
  virtual int LocalPort() const = 0;
};

// Interface addresses as the platform reports them.
std::vector<std::string> PlatformLANIPs();
std::vector<std::string> PlatformBroadcastDestinations();

}  // namespace velto::discovery
