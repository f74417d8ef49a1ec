// Messages of the signaling WebSocket between a host and the rendezvous
// server: one JSON object per text message, each with a "type" member.
//
// The host writes its messages with their keys in ascending order (members
// that a message does not use are left out). The server's messages to the
// host all decode into one record; reading matches keys without regard to
// letter case and ignores unknown keys. The device-book lists of an
// "account_devices" push stay raw JSON here: their records belong to the
// configuration, which reads them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace velto::protocol {

// A host refuses to send a message longer than this, and answers an offer
// whose SDP is longer with kSignalSDPTooLarge.
inline constexpr size_t kMaxSignalSendBytes = 65536;
inline constexpr size_t kMaxSignalSDPBytes = 65536;
// A host reads messages up to this size; a longer one ends the connection.
inline constexpr size_t kMaxSignalReadBytes = 4194304;

// Message kinds ("type"). From the host:
inline constexpr std::string_view kSignalRegister = "register";
inline constexpr std::string_view kSignalPing = "ping";
inline constexpr std::string_view kSignalPong = "pong";
inline constexpr std::string_view kSignalAnswer = "answer";
inline constexpr std::string_view kSignalRegisterProof = "register_proof";
// From the server (it also sends "ping" and may answer "pong"):
inline constexpr std::string_view kSignalRegistered = "registered";
inline constexpr std::string_view kSignalError = "error";
inline constexpr std::string_view kSignalOffer = "offer";
inline constexpr std::string_view kSignalDeviceOnline = "device_online";
inline constexpr std::string_view kSignalAccountDevices = "account_devices";
// Asks a host that registered with a device key to prove it holds the key
// (device_proof.h).
inline constexpr std::string_view kSignalChallenge = "challenge";

// The whole of a ping, exactly these 15 bytes.
inline constexpr std::string_view kSignalPingText = R"({"type":"ping"})";
inline constexpr std::string_view kSignalPongText = R"({"type":"pong"})";

// Refusal texts of the answers a host gives.
inline constexpr std::string_view kSignalSDPTooLarge = "SDP offer exceeds payload limit";
inline constexpr std::string_view kSignalHostBusy = "host is busy";
inline constexpr std::string_view kSignalOfferNotAccepted = "offer could not be accepted";
// A controller whose PIN checks are locked hears this at every door of a
// host, never the wrong-PIN refusal that would make it forget its PIN.
inline constexpr std::string_view kSignalOfferRateLimited = "offer rate limit exceeded";
// The server's refusal of a registration for a device ID that another
// installation's key holds (docs/device-keys.md).
inline constexpr std::string_view kSignalDeviceIDBound =
    "device ID is bound to another installation";

// A message over kMaxSignalSendBytes: "signaling message exceeds payload
// limit"; recognise it with Error::Is.
const base::Error& ErrSignalMessageTooLarge();

// The host's registration, sent after connecting and again whenever one of
// its values changes.
struct RegisterMessage {
  std::string AccessPolicy;  // "accessPolicy"
  std::string AppVersion;    // "appVersion"
  std::string AuthMode;      // "authMode"
  std::string DeviceID;      // "deviceId"
  std::string DeviceName;    // "deviceName": the computer's host name
  // "devicePublicKey": the installation's public key (device_proof.h); left
  // out when empty, as older hosts send none.
  std::string DevicePublicKey;
  // "pinHash": the server has no use for the PIN, so hosts send it empty.
  std::string PINHash;
  std::string Token;  // "token": the account token, may be empty
  std::string Type = std::string(kSignalRegister);

  bool operator==(const RegisterMessage&) const = default;
};

// The host's answer to a challenge: its signature of RegisterProofText.
struct RegisterProofMessage {
  std::string DeviceID;   // "deviceId"
  std::string Signature;  // "signature"
  std::string Type = std::string(kSignalRegisterProof);

  bool operator==(const RegisterProofMessage&) const = default;
};

// The host's reply to an offer: the answer's SDP or a refusal text, never
// both. "requestId" is always written, "sdp" and "error" only when set.
struct AnswerMessage {
  std::string Error;      // "error"
  std::string RequestID;  // "requestId"
  std::string SDP;        // "sdp"
  std::string Type = std::string(kSignalAnswer);

  bool operator==(const AnswerMessage&) const = default;
};

// Any message from the server. Written (by a server), empty members are
// left out.
struct SignalMessage {
  std::string Type;                // "type"
  std::string RequestID;           // "requestId"
  std::string SDP;                 // "sdp"
  std::string PINHash;             // "pinHash"
  bool SameAccount = false;        // "sameAccount"
  std::string ControllerUserID;    // "controllerUserId"
  std::string ControllerUsername;  // "controllerUsername"
  std::string ControllerDeviceID;  // "controllerDeviceId"
  // "controllerPublicKey", "controllerSignature": the controller's key and
  // its signature of PairProofText; "controllerVerified": the server found
  // the controller's device ID bound to that key.
  std::string ControllerPublicKey;
  std::string ControllerSignature;
  bool ControllerVerified = false;
  std::string Nonce;          // "nonce": a challenge's
  std::string Error;          // "error"
  std::string DeviceID;       // "deviceId"
  std::string DeviceName;     // "deviceName"
  std::string UserID;         // "userId"
  std::string OwnerUserID;    // "ownerUserId"
  base::json::Value Groups;   // "groups": device groups, as JSON
  base::json::Value Devices;  // "devices": saved devices, as JSON

  bool operator==(const SignalMessage&) const = default;
};

base::json::Value ToJSON(const RegisterMessage& message);
base::json::Value ToJSON(const AnswerMessage& message);
base::json::Value ToJSON(const RegisterProofMessage& message);
base::json::Value ToJSON(const SignalMessage& message);

// Compact text of a message, whatever its length.
std::string EncodeSignal(const RegisterMessage& message);
std::string EncodeSignal(const AnswerMessage& message);
std::string EncodeSignal(const RegisterProofMessage& message);
std::string EncodeSignal(const SignalMessage& message);

// The text to send, or ErrSignalMessageTooLarge() past kMaxSignalSendBytes.
base::Result<std::string> EncodeSignalForSend(const RegisterMessage& message);
base::Result<std::string> EncodeSignalForSend(const AnswerMessage& message);
base::Result<std::string> EncodeSignalForSend(const RegisterProofMessage& message);

// Reads one received text: a JSON object of at most kMaxSignalReadBytes.
// Absent members keep their defaults, except Type, which is what the text
// says (empty without one); a member of the wrong JSON kind, text that is
// not JSON, or a JSON value other than an object (or null) is an error.
// Never throws.
base::Result<SignalMessage> DecodeSignalMessage(std::string_view text);
// The server's side: a host's registration or answer.
base::Result<RegisterMessage> DecodeRegisterMessage(std::string_view text);
base::Result<AnswerMessage> DecodeAnswerMessage(std::string_view text);
base::Result<RegisterProofMessage> DecodeRegisterProofMessage(std::string_view text);

}  // namespace velto::protocol
