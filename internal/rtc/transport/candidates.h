// ICE candidate kinds and the host-only test of an offer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::rtc {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay, Unknown };

// "host", "srflx", "prflx", "relay" or "" for Unknown.
std::string_view CandidateTypeName(CandidateType type);
CandidateType ParseCandidateType(std::string_view name);

// One local candidate as gathering reports it.
struct Candidate {
  CandidateType type = CandidateType::Unknown;
  std::string address;
  int port = 0;
  std::string protocol;  // "udp" or "tcp"
  std::string sdp;       // the "candidate:..." attribute value
};

// Bits of a set of candidate kinds. Peer-reflexive candidates have no bit:
// they are learnt from the peer and say nothing about how reachable we are.
inline constexpr uint32_t kHostBit = 1;
inline constexpr uint32_t kServerReflexiveBit = 2;
inline constexpr uint32_t kRelayBit = 4;

// The bit of a candidate type, 0 for peer-reflexive and unknown types.
uint32_t candidateBit(CandidateType type);

// True when the SDP's candidate lines name at least one host candidate and
// no server-reflexive or relay one: the peer offered only LAN addresses.
bool hostOnlyOffer(std::string_view sdp);

}  // namespace velto::rtc
