// Who the HTTP server serves when more clients come than it has room for:
// which new connections it takes, which open ones it closes to make room,
// and which waiting request gets the next handler thread. The server's
// peers are on the LAN and not trusted, so every choice is made per
// source: one machine flooding the server crowds out only itself.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace velto::net::http {

// A client's address as the per-source limits count it.
struct PeerSource {
  // The address that one machine holds: an IPv4 address, or the /64 an
  // IPv6 address belongs to (a machine forms addresses of its own at will
  // inside its /64), as "2001:db8:1:2::/64". IPv4 clients of a dual-stack
  // socket count as IPv4.
  std::string group;
  // 127.0.0.0/8 or ::1: a program of this machine.
  bool loopback = false;
};

PeerSource SourceOf(const boost::asio::ip::address& address);

// The bookkeeping of admission, by connection id (never 0). It holds no
// lock: the server uses it on its I/O thread only.
class Admission {
 public:
  struct Limits {
    size_t connections = 0;
    size_t connectionsPerSource = 0;
    size_t handlers = 0;
  };

  explicit Admission(Limits limits);

  struct Decision {
    bool admit = false;
    // A connection to close before the new one is added; 0 when none.
    uint64_t evict = 0;
  };

  // Whether a new connection from group may be added. At a limit it may
  // still be, in place of a spare connection (one with no request under
  // way): at the per-source limit the group's own oldest spare one; at the
  // total limit the oldest spare one of the group with the most
  // connections, when that group has more than the newcomer's. A new source
  // thus gets in as long as fewer sources than the total limit hold every
  // connection, and no source can fill more than its share by opening more.
  Decision Consider(const std::string& group) const;

  // Records a connection after Consider admitted it (and the evicted one
  // was removed). It starts spare.
  void Add(uint64_t id, const std::string& group);
  // Forgets a connection and its waiting request, if any. A handler it
  // started keeps its place until HandlerDone.
  void Remove(uint64_t id);
  // Whether the connection may be closed to make room: spare between
  // requests and while a request is being read, not once it is dispatched.
  void SetSpare(uint64_t id, bool spare);

  // A request of connection id wants a handler thread. True: the place is
  // taken and the handler may start. False: the request waits its turn
  // (until HandlerDone hands it the place, or Remove / StopWaiting).
  bool RequestHandler(uint64_t id);
  // Drops the waiting request of id, if any.
  void StopWaiting(uint64_t id);
  // A handler started for group has ended (or could not start). Returns
  // the waiting request that now has its place, if any: of the groups
  // waiting, the one with the fewest handlers running, then the one that
  // has waited longest.
  std::optional<uint64_t> HandlerDone(const std::string& group);

  // The group of a connection; empty when it is unknown.
  std::string GroupOf(uint64_t id) const;

  size_t Connections() const { return connections_.size(); }
  size_t HandlersRunning() const { return running_; }
  size_t Waiting() const { return waiting_.size(); }

 private:
  struct Group {
    size_t connections = 0;
    size_t running = 0;  // handler threads of its requests
    // Spare connections by when they became spare (oldest first).
    std::set<std::pair<uint64_t, uint64_t>> spare;
  };
  struct Conn {
    std::string group;
    uint64_t spareSince = 0;    // 0: not spare
    uint64_t waitingSince = 0;  // 0: no request waiting
  };

  void dropIfUnused(const std::string& group);

  Limits limits_;
  std::map<std::string, Group> groups_;
  std::map<uint64_t, Conn> connections_;
  // Connection ids of waiting requests by arrival.
  std::map<uint64_t, uint64_t> waiting_;
  size_t running_ = 0;
  uint64_t tick_ = 0;
};

}  // namespace velto::net::http
