/*
 * Runs both sides of LAN discovery over UDP. The responder loop takes each datagram through the
 * per-source share, the probe check and the shared reply budget, in that order, before it builds
 * and sends an answer. The searching side opens a socket on a system-chosen port, sends one round
 * of probes and reads replies until a result, a full list, a deadline or a failure ends the loop.
 * Cancellation reaches a blocked read by closing the socket, so ServeLAN asks the context whether
 * a read error was a stop or a fault.
 */
#include "internal/discovery/lan/lan_discovery.h"

#include <algorithm>
#include <map>
#include <memory>

#include "internal/base/log.h"
#include "internal/discovery/lan/lan_discovery_limits.h"
#include "internal/discovery/lan/lan_discovery_socket.h"
#include "internal/protocol/device_id.h"

namespace velto::discovery {

namespace {

constexpr std::string_view kDefaultListenAddress = ":19385";

// Closes socket when ctx ends, for as long as the object lives.
class CloseOnDone {
 public:
  CloseOnDone(const base::Context& ctx, std::shared_ptr<LANSocket> socket) : ctx_(ctx) {
    // The callback holds its own reference to the socket, so Close has a live object to act on
    // whenever the context ends.
    id_ = ctx_.Done().Subscribe([socket] { socket->Close(); });
  }
  ~CloseOnDone() {
    if (id_ != 0) ctx_.Done().Unsubscribe(id_);
  }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

 private:
  base::Context ctx_;
  uint64_t id_ = 0;
};

void BroadcastDiscovery(LANSocket& socket, const LANProbeTargets& targets) {
  std::vector<std::string> destinations =
      targets.addresses.empty() ? BroadcastDestinations() : targets.addresses;
  // std::unique drops only neighbouring repeats, so the list must be sorted first. An address
  // given twice would otherwise be probed twice and use up two datagrams of the responder's share
  // for this machine.
  std::sort(destinations.begin(), destinations.end());
  destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
  for (const std::string& ip : destinations) {
    // An unreachable destination (an interface without a route, say) must
    // not keep the probe from the others.
    (void)socket.SendTo(kLANProbe, ip, targets.port);
  }
}

// The next reply that qualifies; read errors end the wait.
base::Result<LANHost> ReadLANHost(LANSocket& socket,
                                  std::optional<LANSocket::Clock::time_point> deadline) {
  // Datagrams that do not qualify are skipped under the same absolute deadline, so a stream of
  // junk cannot lengthen the wait.
  for (;;) {
    base::Result<LANDatagram> datagram = socket.Receive(kLANReplyBuffer, deadline);
    if (!datagram.ok()) return datagram.error();
    if (std::optional<LANHost> host = ParseLANReply(datagram->bytes, datagram->sender)) {
      return *host;
    }
  }
}

}  // namespace

base::Error ServeLAN(const base::Context& ctx, std::string_view listenAddress,
                     const std::function<LANHost()>& hostInfo,
                     const std::function<void(int port)>& ready) {
  if (listenAddress.empty()) listenAddress = kDefaultListenAddress;
  base::Result<std::shared_ptr<LANSocket>> opened = LANSocket::Open(listenAddress);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<LANSocket> socket = *opened;
  // Must be in place before the loop: Receive is called there without a deadline, and closing the
  // socket is how ctx ends it.
  CloseOnDone closer(ctx, socket);
  if (ready) ready(socket->LocalPort());

  LANRateLimiter limiter(LANRateLimiter::Clock::now());
  LANSourceLimiter sources;
  LANDropLog drops(base::Log);
  // The budget window whose exhaustion was last noted, to note each once.
  std::optional<LANRateLimiter::Clock::time_point> notedWindow;
  for (;;) {
    base::Result<LANDatagram> datagram = socket->Receive(kLANProbeBuffer, std::nullopt);
    if (!datagram.ok()) {
      // Once ctx has ended, a failed read is the expected result of the closed socket and counts
      // as a normal stop.
      if (ctx.IsDone()) return base::Error();
      return datagram.error();
    }
    auto now = LANRateLimiter::Clock::now();
    LANSourceLimiter::Verdict verdict = sources.Admit(datagram->sender, now);
    if (verdict != LANSourceLimiter::Verdict::Admitted) {
      if (verdict == LANSourceLimiter::Verdict::RefusedFirst) {
        drops.Note("LAN discovery: more than " +
                   std::to_string(LANSourceLimiter::kDatagramsPerSource) +
                   " datagrams in a second from " + LANSourceGroup(datagram->sender) +
                   "; dropping the rest of that second's");
      }
      continue;
    }
    // Checked after the source share and before the reply budget: a malformed datagram costs its
    // sender a place but takes no reply from the others.
    if (!IsLANProbe(datagram->bytes)) continue;
    if (!limiter.Admit(now)) {
      // WindowStart changes only when Admit begins a new window, so 50 probes refused in one
      // window produce a single note.
      if (notedWindow != limiter.WindowStart()) {
        notedWindow = limiter.WindowStart();
        drops.Note("LAN discovery: " + std::to_string(LANRateLimiter::kRepliesPerWindow) +
                   " replies within a second; dropping further probes until it has passed");
      }
      continue;
    }
    std::string reply = EncodeLANHost(MakeLANReply(hostInfo()));
    // A prober that went away costs nothing but this reply.
    (void)socket->SendTo(reply, datagram->sender, datagram->sender_port);
  }
}

std::chrono::milliseconds ClampScanWindow(std::chrono::milliseconds window) {
  if (window <= std::chrono::milliseconds::zero()) return std::chrono::seconds(1);
  return std::min<std::chrono::milliseconds>(window, std::chrono::seconds(10));
}

base::Result<std::vector<LANHost>> ScanLAN(std::chrono::milliseconds window,
                                           const LANProbeTargets& targets) {
  window = ClampScanWindow(window);
  base::Result<std::shared_ptr<LANSocket>> opened = LANSocket::Open(":0");
  if (!opened.ok()) return opened.error();
  LANSocket& socket = **opened;
  // Fixed before the probes go out, so the time spent sending counts towards the window.
  auto deadline = LANSocket::Clock::now() + window;

  BroadcastDiscovery(socket, targets);
  // Keyed by device ID, "@", address: as device IDs have a fixed length,
  // the key order is the device ID order the list is returned in.
  std::map<std::string, LANHost> found;
  std::map<std::string, size_t> perAddress;
  // A new entry is counted against both limits before it is added, so the
  // list never passes them however many replies arrive.
  while (found.size() < kLANScanMaxHosts) {
    base::Result<LANHost> host = ReadLANHost(socket, deadline);
    if (!host.ok()) {
      // Passing the deadline is the normal end. Any other error discards the hosts found so far.
      if (!host.error().Is(ErrLANDeadline())) return host.error();
      break;
    }
    std::string key = host->deviceId + "@" + host->address;
    // The first reply for a key wins, and repeats do not count against the address.
    if (found.count(key) != 0) continue;
    auto fromAddress = perAddress.find(host->address);
    // With a limit of 16, the sixteenth host finds a count of 15 and is kept; the seventeenth
    // finds 16 and is skipped. An address gets an entry here only when its host is about to be
    // kept, so this map stays no larger than found.
    if (fromAddress == perAddress.end()) {
      fromAddress = perAddress.emplace(host->address, 0).first;
    } else if (fromAddress->second >= kLANScanHostsPerAddress) {
      continue;
    }
    ++fromAddress->second;
    found.emplace(std::move(key), std::move(*host));
  }
  std::vector<LANHost> hosts;
  hosts.reserve(found.size());
  for (auto& [key, host] : found) hosts.push_back(std::move(host));
  return hosts;
}

std::optional<LANHost> FindLANHost(const base::Context& ctx, std::string_view deviceId,
                                   std::chrono::milliseconds limit,
                                   const LANProbeTargets& targets) {
  if (!protocol::IsDeviceID(deviceId) || limit <= std::chrono::milliseconds::zero() ||
      ctx.IsDone()) {
    return std::nullopt;
  }
  auto [find_ctx, cancel] = base::WithTimeout(ctx, limit);
  std::optional<LANHost> found;
  base::Result<std::shared_ptr<LANSocket>> opened = LANSocket::Open(":0");
  if (opened.ok()) {
    std::shared_ptr<LANSocket> socket = *opened;
    // Needed besides the read deadline: the deadline covers the limit, while closing the socket
    // ends the wait early when the caller's ctx is cancelled.
    CloseOnDone closer(find_ctx, socket);
    BroadcastDiscovery(*socket, targets);
    for (;;) {
      base::Result<LANHost> host = ReadLANHost(*socket, find_ctx.Deadline());
      if (!host.ok()) break;
      if (host->deviceId == deviceId) {
        found = std::move(*host);
        break;
      }
    }
  }
  // The paths above leave by break and not by return, so the timeout context is released whether
  // or not a host was found.
  cancel();
  return found;
}

std::vector<std::string> LANIPs() { return PlatformLANIPs(); }

std::vector<std::string> BroadcastDestinations() { return PlatformBroadcastDestinations(); }

}  // namespace velto::discovery
