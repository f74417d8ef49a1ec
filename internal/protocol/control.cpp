/*
 * Translates control messages between their structs and JSON. One field list per struct names the
 * JSON members and drives both ToJSON and FromJSON, so writing and reading cannot drift apart.
 * Incoming text passes through ParseControlText, which applies the size limit; the resulting value
 * then goes to a FromJSON overload, while DecodeType extracts just the type so that a caller can
 * choose the struct. The shared error objects at the top are built on first use.
 */
#include "internal/protocol/control.h"

#include "internal/base/json_record.h"

namespace velto::protocol {

namespace json = base::json;
using base::Error;
using json::Value;

// A local static is built once, on the first call, even when threads race for it, and does not
// depend on the initialization order of other files. Each call returns the same object.
const Error& ErrControlMessageTooLarge() {
  static const Error err = Error::New(std::string(kControlMessageTooLarge));
  return err;
}

const Error& ErrControlChannelNotOpen() {
  static const Error err = Error::New(std::string(kControlChannelNotOpen));
  return err;
}

// As with the two errors above, the text comes from a named constant, so the message is defined in
// one place.
const Error& ErrControlChannelBackpressure() {
  static const Error err = Error::New(std::string(kControlChannelBackpressure));
  return err;
}

// ---- Field lists: the writing order, shared by reading ----

namespace {

using json::Member;
using json::OmitEmpty;

// Has to stand before kHelloFields, which nests it. The quoted names are the wire format: renaming
// a struct member changes nothing for the peer, while changing a string does.
constexpr auto kMonitorInfoFields =
    json::Fields(Member("index", &MonitorInfo::Index), Member("name", &MonitorInfo::Name),
                 Member("width", &MonitorInfo::Width), Member("height", &MonitorInfo::Height),
                 Member("primary", &MonitorInfo::Primary));

// With a user ID present, "userId" comes before "type", so a reader must look the type up by name
// and not expect it first.
constexpr auto kHelloFields = json::Fields(
    // The only member ever left out: a host without a logged-in account sends
    // no "userId" at all rather than an empty one.
    OmitEmpty("userId", &HelloMessage::UserID), Member("type", &HelloMessage::Type),
    Member("deviceId", &HelloMessage::DeviceID),
    Member("monitors", &HelloMessage::Monitors, json::Nested(kMonitorInfoFields)),
    Member("activeMonitor", &HelloMessage::ActiveMonitor), Member("preset", &HelloMessage::Preset));

// Numbers that happen to be zero are still written, so a receiver sees the same set of members in
// each pong.
constexpr auto kPongFields = json::Fields(
    Member("type", &PongMessage::Type), Member("t", &PongMessage::T),
    Member("hostFps", &PongMessage::HostFPS), Member("droppedRatio", &PongMessage::DroppedRatio),
    Member("bufferedBytes", &PongMessage::BufferedBytes),
    Member("bitrateKbps", &PongMessage::BitrateKbps), Member("preset", &PongMessage::Preset));

// An empty message is written as an empty string, not left out.
constexpr auto kStatusFields =
    json::Fields(Member("type", &StatusMessage::Type), Member("message", &StatusMessage::Message));

// Has the same members as kClipboardSetFields; only the value of "type" tells the two apart in
// JSON.
constexpr auto kClipboardSyncFields = json::Fields(Member("type", &ClipboardSyncMessage::Type),
                                                   Member("text", &ClipboardSyncMessage::Text));

constexpr auto kPingFields =
    json::Fields(Member("type", &PingMessage::Type), Member("t", &PingMessage::T));

// The four modifier flags are written even when false, so each key message states the complete
// modifier state.
constexpr auto kKeyFields =
    json::Fields(Member("type", &KeyMessage::Type), Member("code", &KeyMessage::Code),
                 Member("action", &KeyMessage::Action), Member("ctrl", &KeyMessage::Ctrl),
                 Member("alt", &KeyMessage::Alt), Member("shift", &KeyMessage::Shift),
                 Member("meta", &KeyMessage::Meta));

// The content is called "value" here but "text" in the clipboard messages, which is why
// kControlFields carries both names.
constexpr auto kTextFields =
    json::Fields(Member("type", &TextMessage::Type), Member("value", &TextMessage::Value));

// Position and movement are both written whatever the mode, so the receiver has to consult "mode"
// and not the presence of a member.
constexpr auto kMouseMoveFields =
    json::Fields(Member("type", &MouseMoveMessage::Type), Member("mode", &MouseMoveMessage::Mode),
                 Member("x", &MouseMoveMessage::X), Member("y", &MouseMoveMessage::Y),
                 Member("dx", &MouseMoveMessage::DX), Member("dy", &MouseMoveMessage::DY));

// Since x and y are written even when zero, their presence says nothing about whether a position
// was given; "hasPos" travels beside them.
constexpr auto kMouseButtonFields = json::Fields(
    Member("type", &MouseButtonMessage::Type), Member("button", &MouseButtonMessage::Button),
    Member("action", &MouseButtonMessage::Action), Member("x", &MouseButtonMessage::X),
    Member("y", &MouseButtonMessage::Y), Member("hasPos", &MouseButtonMessage::HasPos));

constexpr auto kMouseWheelFields =
    json::Fields(Member("type", &MouseWheelMessage::Type), Member("dx", &MouseWheelMessage::DX),
                 Member("dy", &MouseWheelMessage::DY));

constexpr auto kClipboardSetFields = json::Fields(Member("type", &ClipboardSetMessage::Type),
                                                  Member("text", &ClipboardSetMessage::Text));

constexpr auto kSetQualityFields = json::Fields(Member("type", &SetQualityMessage::Type),
                                                Member("preset", &SetQualityMessage::Preset));

// Index 0 is written like any other, so choosing that monitor is visible in the text.
constexpr auto kSelectMonitorFields = json::Fields(Member("type", &SelectMonitorMessage::Type),
                                                   Member("index", &SelectMonitorMessage::Index));

// The type alone is the whole message.
constexpr auto kRequestKeyframeFields = json::Fields(Member("type", &RequestKeyframeMessage::Type));

// The host's decoding record covers every kind, so written it leaves out
// whatever the kind at hand does not use.
constexpr auto kControlFields = json::Fields(
    OmitEmpty("type", &ControlMessage::Type), OmitEmpty("mode", &ControlMessage::Mode),
    OmitEmpty("x", &ControlMessage::X), OmitEmpty("y", &ControlMessage::Y),
    OmitEmpty("dx", &ControlMessage::DX), OmitEmpty("dy", &ControlMessage::DY),
    OmitEmpty("button", &ControlMessage::Button), OmitEmpty("action", &ControlMessage::Action),
    OmitEmpty("hasPos", &ControlMessage::HasPos), OmitEmpty("code", &ControlMessage::Code),
    OmitEmpty("ctrl", &ControlMessage::Ctrl), OmitEmpty("alt", &ControlMessage::Alt),
    OmitEmpty("shift", &ControlMessage::Shift), OmitEmpty("meta", &ControlMessage::Meta),
    OmitEmpty("value", &ControlMessage::Value), OmitEmpty("text", &ControlMessage::Text),
    OmitEmpty("preset", &ControlMessage::Preset), OmitEmpty("index", &ControlMessage::Index),
    OmitEmpty("t", &ControlMessage::T));

}  // namespace

// ---- JSON form ----

Value ToJSON(const MonitorInfo& m) { return json::WriteRecord(m, kMonitorInfoFields); }
// The struct's static type selects the overload and with it the list. Type is written exactly as
// the caller left it; no function here fills it in. A new message needs a field list and both a
// ToJSON and a FromJSON overload.
Value ToJSON(const HelloMessage& m) { return json::WriteRecord(m, kHelloFields); }
Value ToJSON(const PongMessage& m) { return json::WriteRecord(m, kPongFields); }
Value ToJSON(const StatusMessage& m) { return json::WriteRecord(m, kStatusFields); }
Value ToJSON(const ClipboardSyncMessage& m) { return json::WriteRecord(m, kClipboardSyncFields); }
// Writes two members where the pong writes seven; both carry "t" under the same name.
Value ToJSON(const PingMessage& m) { return json::WriteRecord(m, kPingFields); }
Value ToJSON(const KeyMessage& m) { return json::WriteRecord(m, kKeyFields); }
Value ToJSON(const TextMessage& m) { return json::WriteRecord(m, kTextFields); }
Value ToJSON(const MouseMoveMessage& m) { return json::WriteRecord(m, kMouseMoveFields); }
Value ToJSON(const MouseButtonMessage& m) { return json::WriteRecord(m, kMouseButtonFields); }
Value ToJSON(const MouseWheelMessage& m) { return json::WriteRecord(m, kMouseWheelFields); }
Value ToJSON(const ClipboardSetMessage& m) { return json::WriteRecord(m, kClipboardSetFields); }
Value ToJSON(const SetQualityMessage& m) { return json::WriteRecord(m, kSetQualityFields); }
Value ToJSON(const SelectMonitorMessage& m) { return json::WriteRecord(m, kSelectMonitorFields); }
// Even with a single member this goes through a field list, so the result is an object like the
// other messages.
Value ToJSON(const RequestKeyframeMessage& m) {
  return json::WriteRecord(m, kRequestKeyframeFields);
}
// Uses the list that omits empty members, so its output can be shorter than that of the specific
// struct for the same kind of message.
Value ToJSON(const ControlMessage& m) { return json::WriteRecord(m, kControlFields); }

// Fills m in place and reports the outcome as an Error, which tests true on failure. Check it
// before using m.
Error FromJSON(const Value& v, MonitorInfo& m) {
  return json::ReadRecord(v, m, kMonitorInfoFields);
}
// Each entry of "monitors" is read through the nested monitor list, the same one that wrote it.
Error FromJSON(const Value& v, HelloMessage& m) { return json::ReadRecord(v, m, kHelloFields); }
Error FromJSON(const Value& v, PongMessage& m) { return json::ReadRecord(v, m, kPongFields); }
Error FromJSON(const Value& v, StatusMessage& m) { return json::ReadRecord(v, m, kStatusFields); }
Error FromJSON(const Value& v, ClipboardSyncMessage& m) {
  return json::ReadRecord(v, m, kClipboardSyncFields);
}
Error FromJSON(const Value& v, PingMessage& m) { return json::ReadRecord(v, m, kPingFields); }
// Does not itself compare the type with the struct, so the caller should choose the overload by
// the type first.
Error FromJSON(const Value& v, KeyMessage& m) { return json::ReadRecord(v, m, kKeyFields); }
Error FromJSON(const Value& v, TextMessage& m) { return json::ReadRecord(v, m, kTextFields); }
Error FromJSON(const Value& v, MouseMoveMessage& m) {
  return json::ReadRecord(v, m, kMouseMoveFields);
}
Error FromJSON(const Value& v, MouseButtonMessage& m) {
  return json::ReadRecord(v, m, kMouseButtonFields);
}
Error FromJSON(const Value& v, MouseWheelMessage& m) {
  return json::ReadRecord(v, m, kMouseWheelFields);
}
Error FromJSON(const Value& v, ClipboardSetMessage& m) {
  return json::ReadRecord(v, m, kClipboardSetFields);
}
Error FromJSON(const Value& v, SetQualityMessage& m) {
  return json::ReadRecord(v, m, kSetQualityFields);
}
Error FromJSON(const Value& v, SelectMonitorMessage& m) {
  return json::ReadRecord(v, m, kSelectMonitorFields);
}
Error FromJSON(const Value& v, RequestKeyframeMessage& m) {
  return json::ReadRecord(v, m, kRequestKeyframeFields);
}
// Reads any incoming kind into one record, so no choice by type is needed beforehand; the caller
// looks at Type afterwards to see which members matter.
Error FromJSON(const Value& v, ControlMessage& m) { return json::ReadRecord(v, m, kControlFields); }

// The limit counts bytes of the JSON text, not characters. Both routes into this code, direct and
// through DecodeType, share it.
base::Result<Value> ParseControlText(std::string_view text) {
  return base::json::ParseLimited(text, kMaxControlMessageBytes);
}

// Parses the whole text and then drops the value. A caller that wants the message too can call
// ParseControlText once and pass its value to FromJSON, which avoids parsing twice.
base::Result<std::string> DecodeType(std::string_view text) {
  base::Result<Value> value = ParseControlText(text);
  if (!value.ok()) return value.error();
  std::string type;
  json::ObjectReader reader(*value);
  reader.Text("type", type);
  // The reader keeps a failure to itself instead of returning it from Text, so it has to be asked
  // before type is used.
  if (reader.error()) return reader.error();
  return type;
}

}  // namespace velto::protocol
