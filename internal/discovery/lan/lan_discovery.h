// Finding hosts on the local network without the rendezvous server: every
// running instance answers UDP probes with a short description of itself; a
// controller sends a probe and collects the answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/discovery/lan/lan_discovery_datagram.h"

namespace velto::discovery {

// Where probes go. The default is the broadcast set of this machine (see
// BroadcastDestinations) on the discovery port; other addresses serve
// loopback-only set-ups.
struct LANProbeTargets {
  std::vector<std::string> addresses;  // empty: the broadcast set
  int port = kLANDiscoveryPort;
};

// Answers probes until ctx ends (then the empty error) or the socket fails.
// listen_address is "host:port" for IPv4; empty means ":19385". ready, when
// set, is called once the socket is bound, with its port. host_info is
// called for each admitted probe.
base::Error ServeLAN(const base::Context& ctx, std::string_view listenAddress,
                     const std::function<LANHost()>& hostInfo,
                     const std::function<void(int port)>& ready = nullptr);

// The scan window as used: 0 or less becomes 1 second, more than 10 seconds
// becomes 10.
std::chrono::milliseconds ClampScanWindow(std::chrono::milliseconds window);

// A scan keeps at most this many hosts, and at most kLANScanHostsPerAddress
// from one address, where a machine normally answers for a single device:
// a responder sending endless different replies can neither grow the list
// nor crowd the other hosts out of it.
inline constexpr size_t kLANScanMaxHosts = 256;
inline constexpr size_t kLANScanHostsPerAddress = 16;

// Probes and lists the hosts that answer within the window, one entry per
// device ID and address, sorted by device ID; a full list (see above) ends
// the scan early. Socket failures are returned.
base::Result<std::vector<LANHost>> ScanLAN(std::chrono::milliseconds window,
                                           const LANProbeTargets& targets = {});

// The first host answering with device_id within limit; nothing when the ID
// is malformed, the limit is not positive, ctx ends or any fault occurs.
std::optional<LANHost> FindLANHost(const base::Context& ctx, std::string_view deviceId,
                                   std::chrono::milliseconds limit,
                                   const LANProbeTargets& targets = {});

// This machine's IPv4 addresses on interfaces that are up and not loopback,
// dotted decimal, sorted as text.
std::vector<std::string> LANIPs();

// This computer's host name; empty when the system cannot tell it.
std::string HostName();

// 255.255.255.255, 127.0.0.1 and the directed broadcast address of every
// IPv4 address on an interface that is up and can broadcast; no repeats.
std::vector<std::string> BroadcastDestinations();

}  // namespace velto::discovery
