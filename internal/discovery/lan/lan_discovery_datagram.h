// The datagrams of LAN discovery: the probe and the reply record. No sockets
// here, so all of it runs on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace velto::discovery {

inline constexpr int kLANDiscoveryPort = 19385;
inline constexpr std::string_view kLANProbe = R"({"magic":"VELTO_DISCOVER"})";
inline constexpr std::string_view kLANProbeMagic = "VELTO_DISCOVER";
inline constexpr std::string_view kLANHostMagic = "VELTO_HOST";
// Receive buffers: a datagram that fills one is taken as cut off.
inline constexpr size_t kLANProbeBuffer = 512;
inline constexpr size_t kLANReplyBuffer = 2048;

// One host's answer to a probe.
struct LANHost {
  std::string magic;
  std::string deviceId;
  std::string hostname;
  int64_t port = 0;
  int64_t monitors = 0;
  std::string version;
  // Never sent; on the receiving side the IP address the reply came from.
  std::string address;

  friend bool operator==(const LANHost&, const LANHost&) = default;
};

// JSON in field order; address is left out when empty.
base::json::Value WriteLANHost(const LANHost& host);
std::string EncodeLANHost(const LANHost& host);

// True for a datagram the responder answers: shorter than the probe buffer,
// a JSON object, magic exactly "VELTO_DISCOVER".
bool IsLANProbe(std::string_view datagram);

// The record the responder sends for host_info: magic forced, address
// cleared, the program's version when none is given.
LANHost MakeLANReply(LANHost hostInfo);

// A reply that scanners accept, with address set to sender; nothing for a
// datagram that fills the reply buffer, does not decode, has another magic,
// a device ID that is not nine ASCII digits, or a port outside 1..65535.
std::optional<LANHost> ParseLANReply(std::string_view datagram, std::string_view sender);

}  // namespace velto::discovery
