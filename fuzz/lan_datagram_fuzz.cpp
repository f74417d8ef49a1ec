// Feeds arbitrary bytes to the LAN discovery datagram readers, as a probe to
// the responder and as a reply to a scanner. Besides memory faults it checks
// that an accepted reply meets every rule a scanner relies on and that its
// encoding reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/discovery/lan_discovery_datagram.h"

using namespace velto::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (IsLANProbe(bytes)) FUZZ_CHECK(bytes.size() < kLANProbeBuffer);

  std::optional<LANHost> host = ParseLANReply(bytes, "192.0.2.1");
  if (!host) return 0;
  FUZZ_CHECK(bytes.size() < kLANReplyBuffer);
  FUZZ_CHECK(host->magic == kLANHostMagic);
  FUZZ_CHECK(IsDeviceID(host->deviceId));
  FUZZ_CHECK(host->port >= 1 && host->port <= 65535);
  FUZZ_CHECK(host->address == "192.0.2.1");

  // A responder's reply for this record must be accepted as the same record.
  LANHost reply = MakeLANReply(*host);
  std::optional<LANHost> again = ParseLANReply(EncodeLANHost(reply), "192.0.2.1");
  FUZZ_CHECK(again.has_value());
  reply.address = "192.0.2.1";
  FUZZ_CHECK(*again == reply);
  return 0;
}
