// Feeds arbitrary bytes to LAN discovery: as a probe to the responder and a
// reply to a scanner, as a sender's address, and as a run of datagrams from
// many senders over time. Besides memory faults it checks that an accepted
// reply meets every rule a scanner relies on and that its encoding reads
// back as the same record, that a sender's group is an address of its own
// group, and that the responder's table of senders stays within its bound
// and, until it must evict a sender still within its second, decides as a
// table without any bound would.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/discovery/lan/lan_discovery_datagram.h"
#include "internal/discovery/lan/lan_discovery_limits.h"
#include "internal/protocol/device_id.h"

using namespace velto::discovery;

namespace {

void CheckDatagram(std::string_view bytes) {
  if (IsLANProbe(bytes)) FUZZ_CHECK(bytes.size() < kLANProbeBuffer);

  std::optional<LANHost> host = ParseLANReply(bytes, "192.0.2.1");
  if (!host) return;
  FUZZ_CHECK(bytes.size() < kLANReplyBuffer);
  FUZZ_CHECK(host->magic == kLANHostMagic);
  FUZZ_CHECK(velto::protocol::IsDeviceID(host->deviceId));
  FUZZ_CHECK(host->port >= 1 && host->port <= 65535);
  FUZZ_CHECK(host->address == "192.0.2.1");

  // A responder's reply for this record must be accepted as the same record.
  LANHost reply = MakeLANReply(*host);
  std::optional<LANHost> again = ParseLANReply(EncodeLANHost(reply), "192.0.2.1");
  FUZZ_CHECK(again.has_value());
  reply.address = "192.0.2.1";
  FUZZ_CHECK(*again == reply);
}

void CheckSourceGroup(std::string_view sender) {
  std::string group = LANSourceGroup(sender);
  if (group == sender) return;  // an IPv4 address, or no address at all
  // "ffff:ffff:ffff:ffff::%<zone>/64" is the longest group an address gets.
  FUZZ_CHECK(group.size() <= std::max<size_t>(sender.size(), 24) + 16);
  constexpr std::string_view kNetwork = "/64";
  if (group.size() > kNetwork.size() && group.ends_with(kNetwork)) {
    // The network's own address ("2001:db8:0:1::") lies in the network.
    FUZZ_CHECK(LANSourceGroup(group.substr(0, group.size() - kNetwork.size())) == group);
  } else {
    // An IPv4-mapped address, grouped as the IPv4 address it holds.
    FUZZ_CHECK(LANSourceGroup(group) == group);
  }
}

// Every three bytes are a pause (none for half the values, else up to two
// seconds) and one of 65,536 IPv4 senders.
void CheckSourceLimiter(std::string_view bytes) {
  using Clock = LANSourceLimiter::Clock;
  using Verdict = LANSourceLimiter::Verdict;
  struct Window {
    Clock::time_point start;
    int count = 0;
    bool reported = false;
  };
  std::map<std::string, Window> unbounded;
  bool comparing = true;
  LANSourceLimiter limiter;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    auto pause = static_cast<uint8_t>(bytes[i]);
    if (pause >= 128) now += std::chrono::milliseconds((pause - 128) * 16);
    std::string sender = "10.0." + std::to_string(static_cast<uint8_t>(bytes[i + 1])) + "." +
                         std::to_string(static_cast<uint8_t>(bytes[i + 2]));
    Verdict verdict = limiter.Admit(sender, now);
    FUZZ_CHECK(limiter.tracked() <= LANSourceLimiter::kTrackedSources);
    if (!comparing) continue;

    // A sender whose window ended starts over, as if never seen.
    std::erase_if(unbounded, [now](const auto& entry) {
      return now - entry.second.start >= std::chrono::seconds(1);
    });
    auto it = unbounded.find(sender);
    if (it == unbounded.end()) {
      if (unbounded.size() >= LANSourceLimiter::kTrackedSources) {
        // The bounded table has just evicted a sender within its second.
        comparing = false;
        continue;
      }
      it = unbounded.emplace(sender, Window{now}).first;
    }
    Window& window = it->second;
    Verdict expected = Verdict::Admitted;
    if (window.count < LANSourceLimiter::kDatagramsPerSource) {
      ++window.count;
    } else {
      expected = window.reported ? Verdict::Refused : Verdict::RefusedFirst;
      window.reported = true;
    }
    FUZZ_CHECK(verdict == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckDatagram(bytes);
  CheckSourceGroup(bytes);
  CheckSourceLimiter(bytes);
  return 0;
}
