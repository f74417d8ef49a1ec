#include "internal/discovery/lan/lan_discovery_datagram.h"

#include "internal/base/json.h"
#include "internal/base/version.h"

namespace velto::discovery {

namespace json = base::json;

json::Value WriteLANHost(const LANHost& host) {
  json::Value value = json::Value::object();
  value["magic"] = host.magic;
  value["deviceId"] = host.deviceId;
  value["hostname"] = host.hostname;
  value["port"] = host.port;
  value["monitors"] = host.monitors;
  value["version"] = host.version;
  if (!host.address.empty()) value["address"] = host.address;
  return value;
}

std::string EncodeLANHost(const LANHost& host) { return json::Write(WriteLANHost(host)); }

bool IsLANProbe(std::string_view datagram) {
  if (datagram.size() >= kLANProbeBuffer) return false;
  base::Result<json::Value> parsed = json::Parse(datagram);
  if (!parsed.ok() || !parsed->is_object()) return false;
  std::string magic;
  json::ObjectReader reader(*parsed);
  reader.Text("magic", magic);
  return !reader.error() && magic == kLANProbeMagic;
}

LANHost MakeLANReply(LANHost host_info) {
  host_info.magic = std::string(kLANHostMagic);
  host_info.address.clear();
  if (host_info.version.empty()) host_info.version = std::string(kVersion);
  return host_info;
}

bool IsDeviceID(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<LANHost> ParseLANReply(std::string_view datagram, std::string_view sender) {
  if (datagram.size() >= kLANReplyBuffer) return std::nullopt;
  base::Result<json::Value> parsed = json::Parse(datagram);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  LANHost host;
  json::ObjectReader reader(*parsed);
  reader.Text("magic", host.magic)
      .Text("deviceId", host.deviceId)
      .Text("hostname", host.hostname)
      .Int64("port", host.port)
      .Int64("monitors", host.monitors)
      .Text("version", host.version)
      .Text("address", host.address);
  if (reader.error()) return std::nullopt;
  if (host.magic != kLANHostMagic || !IsDeviceID(host.deviceId)) return std::nullopt;
  if (host.port < 1 || host.port > 65535) return std::nullopt;
  host.address = std::string(sender);
  return host;
}

}  // namespace velto::discovery
