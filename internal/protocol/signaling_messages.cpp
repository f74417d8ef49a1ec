/*
 * Turns signaling messages into JSON text and back, driven by one field list per message type. On
 * the way out, ToJSON applies the list, EncodeSignal writes the text, and EncodeSignalForSend adds
 * the size check. On the way in, the Decode functions share one template that parses under the
 * read limit and then fills a fresh message. Nothing is kept between calls except the one shared
 * error object.
 */
#include "internal/protocol/signaling_messages.h"

#include "internal/base/json_record.h"

namespace velto::protocol {

namespace json = base::json;
using base::Error;
using json::Value;

// The static is built on the first call and the same object is returned from then on, which gives
// callers one fixed error to compare against.
const Error& ErrSignalMessageTooLarge() {
  static const Error err = Error::New("signaling message exceeds payload limit");
  return err;
}

namespace {

using json::Member;
using json::OmitEmpty;

// Keeps a member as the JSON it is; null, like an absent member, leaves it
// null, and a null member is left out when written.
struct RawJSON {
  // Accepts a value of any JSON kind, so "groups" holding a number would still decode. Whoever
  // uses the field has to check its kind.
  Error Read(const Value& member, std::string_view, Value& field) const {
    field = member;
    return Error();
  }
  Value Write(const Value& field) const { return field; }
};

// Field lists in ascending key order: the host's messages are written from
// key/value maps on the other side of the wire, and peers see that order.
constexpr auto kRegisterFields = json::Fields(
    Member("accessPolicy", &RegisterMessage::AccessPolicy),
    Member("appVersion", &RegisterMessage::AppVersion),
    Member("authMode", &RegisterMessage::AuthMode), Member("deviceId", &RegisterMessage::DeviceID),
    Member("deviceName", &RegisterMessage::DeviceName),
    OmitEmpty("devicePublicKey", &RegisterMessage::DevicePublicKey),
    Member("pinHash", &RegisterMessage::PINHash), Member("token", &RegisterMessage::Token),
    Member("type", &RegisterMessage::Type));

// "requestId" is a plain Member because the answer to an offer without an ID still has to carry
// "requestId":"".
constexpr auto kAnswerFields = json::Fields(
    OmitEmpty("error", &AnswerMessage::Error), Member("requestId", &AnswerMessage::RequestID),
    OmitEmpty("sdp", &AnswerMessage::SDP), Member("type", &AnswerMessage::Type));

constexpr auto kRegisterProofFields =
    json::Fields(Member("deviceId", &RegisterProofMessage::DeviceID),
                 Member("signature", &RegisterProofMessage::Signature),
                 Member("type", &RegisterProofMessage::Type));

// OmitEmpty applies to the booleans too: a false "sameAccount" is not written and reads back as
// false, so leaving it out loses nothing.
constexpr auto kSignalFields = json::Fields(
    OmitEmpty("controllerDeviceId", &SignalMessage::ControllerDeviceID),
    OmitEmpty("controllerPublicKey", &SignalMessage::ControllerPublicKey),
    OmitEmpty("controllerSignature", &SignalMessage::ControllerSignature),
    OmitEmpty("controllerUserId", &SignalMessage::ControllerUserID),
    OmitEmpty("controllerUsername", &SignalMessage::ControllerUsername),
    OmitEmpty("controllerVerified", &SignalMessage::ControllerVerified),
    OmitEmpty("deviceId", &SignalMessage::DeviceID),
    OmitEmpty("deviceName", &SignalMessage::DeviceName),
    OmitEmpty("devices", &SignalMessage::Devices, RawJSON{}),
    OmitEmpty("error", &SignalMessage::Error),
    OmitEmpty("groups", &SignalMessage::Groups, RawJSON{}),
    OmitEmpty("nonce", &SignalMessage::Nonce),
    OmitEmpty("ownerUserId", &SignalMessage::OwnerUserID),
    OmitEmpty("pinHash", &SignalMessage::PINHash),
    OmitEmpty("requestId", &SignalMessage::RequestID),
    OmitEmpty("sameAccount", &SignalMessage::SameAccount), OmitEmpty("sdp", &SignalMessage::SDP),
    OmitEmpty("type", &SignalMessage::Type), OmitEmpty("userId", &SignalMessage::UserID));

// Message and fields must belong together; the callers below pair them. The kind is not compared
// with the requested type, so an answer's text can decode as a SignalMessage and the caller has to
// look at Type.
template <class Message, class Fields>
base::Result<Message> decode(std::string_view text, const Fields& fields) {
  base::Result<Value> value = json::ParseLimited(text, kMaxSignalReadBytes);
  if (!value.ok()) return value.error();
  Message message{};
  // The kind is what the text says, not the record's default.
  message.Type.clear();
  // On a failed read only the error is returned; the partly filled message is dropped.
  if (Error err = json::ReadRecord(*value, message, fields)) return err;
  return message;
}

// Counts the bytes of the finished JSON, not of the fields: a quote inside a value takes two bytes
// once escaped. Exactly 65536 bytes pass and 65537 are refused.
base::Result<std::string> limited(std::string text) {
  if (text.size() > kMaxSignalSendBytes) return ErrSignalMessageTooLarge();
  return text;
}

}  // namespace

Value ToJSON(const RegisterMessage& message) { return json::WriteRecord(message, kRegisterFields); }
Value ToJSON(const AnswerMessage& message) { return json::WriteRecord(message, kAnswerFields); }
Value ToJSON(const RegisterProofMessage& message) {
  return json::WriteRecord(message, kRegisterProofFields);
}
Value ToJSON(const SignalMessage& message) { return json::WriteRecord(message, kSignalFields); }

std::string EncodeSignal(const RegisterMessage& message) { return json::Write(ToJSON(message)); }
std::string EncodeSignal(const AnswerMessage& message) { return json::Write(ToJSON(message)); }
std::string EncodeSignal(const RegisterProofMessage& message) {
  return json::Write(ToJSON(message));
}
std::string EncodeSignal(const SignalMessage& message) { return json::Write(ToJSON(message)); }

// The whole text is built before it is measured, so an oversized message costs a full encoding
// before it is refused.
base::Result<std::string> EncodeSignalForSend(const RegisterMessage& message) {
  return limited(EncodeSignal(message));
}
base::Result<std::string> EncodeSignalForSend(const AnswerMessage& message) {
  return limited(EncodeSignal(message));
}
base::Result<std::string> EncodeSignalForSend(const RegisterProofMessage& message) {
  return limited(EncodeSignal(message));
}

base::Result<SignalMessage> DecodeSignalMessage(std::string_view text) {
  return decode<SignalMessage>(text, kSignalFields);
}
base::Result<RegisterMessage> DecodeRegisterMessage(std::string_view text) {
  return decode<RegisterMessage>(text, kRegisterFields);
}
base::Result<AnswerMessage> DecodeAnswerMessage(std::string_view text) {
  return decode<AnswerMessage>(text, kAnswerFields);
}
base::Result<RegisterProofMessage> DecodeRegisterProofMessage(std::string_view text) {
  return decode<RegisterProofMessage>(text, kRegisterProofFields);
}

}  // namespace velto::protocol
