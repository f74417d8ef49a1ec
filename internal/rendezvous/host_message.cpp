/*
 * Turns the text of a host's message into a HostMessage, or into an error fit to be sent back. The
 * text is first decoded as a general signaling message to learn its type; registrations and proofs
 * are then decoded a second time into their own records. Only the form is checked here, while
 * signatures are verified by the hub.
 */
#include "internal/rendezvous/host_message.h"

#include "internal/base/ed25519.h"
#include "internal/protocol/device_id.h"
#include "internal/rendezvous/hub.h"

namespace velto::rendezvous {

using base::Error;

base::Result<HostMessage> DecodeHostMessage(std::string_view text) {
  base::Result<protocol::SignalMessage> message = protocol::DecodeSignalMessage(text);
  if (!message.ok()) return Error::New(std::string(kInvalidMessage));
  HostMessage out;
  const std::string& type = message->Type;
  if (type == protocol::kSignalPing) {
    out.kind = HostMessage::Kind::Ping;
  } else if (type == protocol::kSignalRegister) {
    base::Result<protocol::RegisterMessage> registration = protocol::DecodeRegisterMessage(text);
    if (!registration.ok()) return Error::New(std::string(kInvalidMessage));
    if (!protocol::IsDeviceID(registration->DeviceID) ||
        registration->Token.size() > kMaxHostTokenBytes) {
      return Error::New(std::string(kInvalidDeviceID));
    }
    // A host may register without a key, but a key that is given must decode to kPublicKeyBytes
    // bytes.
    if (!registration->DevicePublicKey.empty() &&
        !base::ed25519::DecodeBase64(registration->DevicePublicKey,
                                     base::ed25519::kPublicKeyBytes)) {
      return Error::New(std::string(kInvalidMessage));
    }
    out.kind = HostMessage::Kind::Register;
    out.registration = std::move(*registration);
  } else if (type == protocol::kSignalRegisterProof) {
    base::Result<protocol::RegisterProofMessage> proof = protocol::DecodeRegisterProofMessage(text);
    if (!proof.ok()) return Error::New(std::string(kInvalidMessage));
    if (!protocol::IsDeviceID(proof->DeviceID)) return Error::New(std::string(kInvalidDeviceID));
    out.kind = HostMessage::Kind::RegisterProof;
    out.proof = std::move(*proof);
  } else if (type == protocol::kSignalAnswer) {
    out.kind = HostMessage::Kind::Answer;
    // An answer with neither SDP nor error passes here; the hub turns it into a failed relay.
    out.requestId = std::move(message->RequestID);
    out.sdp = std::move(message->SDP);
    out.error = std::move(message->Error);
  }
  return out;
}

}  // namespace velto::rendezvous
