/*
 * Turns discovery records into datagrams and back, with one field table serving both directions.
 * For the responder, IsLANProbe decides whether to answer, MakeLANReply settles the fields the
 * caller may not choose and EncodeLANHost produces the text. For a searcher, ParseLANReply decodes
 * that text and checks it. Unfit input yields false or an empty optional, not an error.
 */
#include "internal/discovery/lan/lan_discovery_datagram.h"

#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/version.h"
#include "internal/protocol/device_id.h"

namespace velto::discovery {

namespace json = base::json;

namespace {

using json::Member;

// The reply record in the order it is sent. A responder never sends an
// address; a scanner's list, written on, carries the one each reply came from.
constexpr auto kLANHostFields =
    json::Fields(Member("magic", &LANHost::magic), Member("deviceId", &LANHost::deviceId),
                 Member("hostname", &LANHost::hostname), Member("port", &LANHost::port),
                 Member("monitors", &LANHost::monitors), Member("version", &LANHost::version),
                 json::OmitEmpty("address", &LANHost::address));

}  // namespace

json::Value WriteLANHost(const LANHost& host) { return json::WriteRecord(host, kLANHostFields); }

std::string EncodeLANHost(const LANHost& host) { return json::Write(WriteLANHost(host)); }

bool IsLANProbe(std::string_view datagram) {
  if (datagram.size() >= kLANProbeBuffer) return false;
  base::Result<json::Value> parsed = json::Parse(datagram);
  if (!parsed.ok() || !parsed->is_object()) return false;
  std::string magic;
  json::ObjectReader reader(*parsed);
  reader.Text("magic", magic);
  // A magic of the wrong type, such as 5, shows up as a reader error; a wrong text fails the
  // comparison.
  return !reader.error() && magic == kLANProbeMagic;
}

LANHost MakeLANReply(LANHost hostInfo) {
  hostInfo.magic = std::string(kLANHostMagic);
  // An empty address is what makes the field table leave the member out of the JSON.
  hostInfo.address.clear();
  if (hostInfo.version.empty()) hostInfo.version = std::string(kVersion);
  return hostInfo;
}

std::optional<LANHost> ParseLANReply(std::string_view datagram, std::string_view sender) {
  if (datagram.size() >= kLANReplyBuffer) return std::nullopt;
  base::Result<json::Value> parsed = json::Parse(datagram);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  LANHost host;
  if (json::ReadRecord(*parsed, host, kLANHostFields)) return std::nullopt;
  if (host.magic != kLANHostMagic || !protocol::IsDeviceID(host.deviceId)) return std::nullopt;
  if (host.port < 1 || host.port > 65535) return std::nullopt;
  // Replaces any address the JSON itself carried. ScanLAN's keys and per-address limit rely on
  // this being the real sender.
  host.address = std::string(sender);
  return host;
}

}  // namespace velto::discovery
