// The host's HTTP interface: controllers on the LAN read /api/info and post
// offers to /api/signal/offer; a page on this machine drives /api/local/*;
// browsers ask their CORS questions. Every offer passes the access check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/discovery/access/access.h"
#include "internal/discovery/access/pin_guard.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/lan/lan_discovery_datagram.h"
#include "internal/net/http/server.h"

namespace velto::discovery {

inline constexpr int kDefaultHTTPPort = 19384;

// One of the host's monitors, in virtual-desktop pixels, as /api/info and
// /api/local/state list it. The API's own record, so that it needs nothing
// of the capturer but this list.
struct HostMonitor {
  int Index = 0;     // position in the host's sorted list, from 0
  std::string Name;  // as the system reports it
  int Left = 0;      // may be negative
  int Top = 0;       // may be negative
  int Width = 0;
  int Height = 0;
  bool Primary = false;
};

// What the API needs of the host's session manager.
class OfferAcceptor {
 public:
  virtual ~OfferAcceptor() = default;
  virtual base::Result<std::string> AcceptOffer(const std::string& sdp) = 0;
  // external: the controller is not known to be the host user's own account.
  virtual base::Result<std::string> AcceptAuthorizedOffer(const std::string& sdp,
                                                          bool external) = 0;
  // A session exists, connected or not.
  virtual bool Busy() = 0;
  virtual int ConnectedClients() = 0;
  virtual std::vector<HostMonitor> Monitors() = 0;
};

// Fixed errors the acceptance path recognises.
const base::Error& ErrHostUnavailable();  // "host is unavailable"

// Hands an admitted offer to the acceptor: AcceptAuthorizedOffer with
// external = !sameAccount.
base::Result<std::string> acceptAuthorized(OfferAcceptor* acceptor, const std::string& sdp,
                                           bool sameAccount);

struct HTTPOptions {
  std::shared_ptr<discovery::Config> Config;  // required
  std::shared_ptr<OfferAcceptor> Peers;       // may be absent
  // Serves every path outside "/api/"; absent: 404 "404 page not found".
  net::http::Handler UI;
  int Port = 0;          // 0: 19384
  std::string Hostname;  // empty: this computer's host name, read once
  std::function<bool()> SignalConnected;
  // Absent: NewAccessAuthorizer over Config without a confirmation.
  discovery::AccessAuthorizer AccessAuthorizer;
  // Wrong-PIN counters, shared with the signaling client; absent: one of
  // the handler's own.
  std::shared_ptr<PINGuard> Guard;

  // Seams for tests; absent means the real thing.
  std::function<std::vector<std::string>()> LANAddresses;
  std::function<base::Result<std::vector<LANHost>>(std::chrono::milliseconds window)> Scan;
  std::function<base::Error(const base::Context&, std::string_view token)> ImportAccount;
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Whether the client at remoteAddress (as ServerRequest writes it) runs
  // as the user this program runs as; absent: the system's socket table.
  std::function<bool(std::string_view remoteAddress)> SameUser;
};

// The whole interface, CORS included. Fails only without a Config.
base::Result<net::http::Handler> NewHandler(HTTPOptions options);

}  // namespace velto::discovery
