// What a host's message on the signaling WebSocket asks of the server, read
// from its text once, before the hub acts on it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/protocol/signaling_messages.h"

namespace velto::rendezvous {

inline constexpr std::string_view kInvalidDeviceID = "invalid device ID";
inline constexpr std::string_view kInvalidMessage = "invalid signaling message";

// Longer tokens are no token this server issued.
inline constexpr size_t kMaxHostTokenBytes = 512;

struct HostMessage {
  enum class Kind { Ping, Register, RegisterProof, Answer, Other };
  Kind kind = Kind::Other;
  protocol::RegisterMessage registration;  // Register
  protocol::RegisterProofMessage proof;    // RegisterProof
  std::string requestId;                   // Answer
  std::string sdp;                         // Answer
  std::string error;                       // Answer
};

// The message, or an error whose text is what the host is told before the
// connection ends: kInvalidMessage for text that is no message (not JSON,
// not an object, a member of the wrong kind), kInvalidDeviceID for a
// registration whose device ID is not nine digits or whose token is too
// long, or whose device key is not a well-formed public key, and for a
// register_proof whose device ID is not nine digits. Kinds the server does
// not know are Other: they only keep the connection alive.
base::Result<HostMessage> DecodeHostMessage(std::string_view text);

}  // namespace velto::rendezvous
