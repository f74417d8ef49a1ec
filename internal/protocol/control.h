// Messages of the "control" data channel: one JSON object per text message,
// each with a "type" member naming its kind.
//
// Every record is written with its members in declaration order, all of them
// present (except "userId" of hello when empty, and the empty members of
// ControlMessage). Reading matches keys without regard to letter case and
// ignores unknown keys; members that are absent keep their zero values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace velto::protocol {

// Size rules shared by both directions. A receiver ignores text messages
// longer than kMaxControlMessageBytes; a sender refuses them, and refuses to
// queue behind more than kMaxControlQueuedBytes already waiting.
inline constexpr size_t kMaxControlMessageBytes = 65536;
inline constexpr size_t kMaxControlQueuedBytes = 262144;

// Why a send was refused (the message is dropped, never queued).
inline constexpr std::string_view kControlMessageTooLarge = "control message too large";
inline constexpr std::string_view kControlChannelNotOpen = "control channel is not open";
inline constexpr std::string_view kControlChannelBackpressure = "control channel backpressure";

// Fixed errors with those texts, recognisable with Error::Is.
const base::Error& ErrControlMessageTooLarge();
const base::Error& ErrControlChannelNotOpen();
const base::Error& ErrControlChannelBackpressure();

// "message" texts of the status the host sends back for refused messages.
inline constexpr std::string_view kStatusInvalidControlMessage = "Invalid control message";
inline constexpr std::string_view kStatusUnknownQualityPreset = "Unknown quality preset";
inline constexpr std::string_view kStatusUnknownMonitor = "Unknown monitor";
inline constexpr std::string_view kStatusClipboardUpdateFailed = "Clipboard update failed";
inline constexpr std::string_view kStatusUnknownControlMessageType = "Unknown control message type";

// Message kinds ("type").
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeStatus = "status";
inline constexpr std::string_view kTypeClipboardSync = "clipboard_sync";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeKey = "key";
inline constexpr std::string_view kTypeText = "text";
inline constexpr std::string_view kTypeMouseMove = "mouse_move";
inline constexpr std::string_view kTypeMouseButton = "mouse_button";
inline constexpr std::string_view kTypeMouseWheel = "mouse_wheel";
inline constexpr std::string_view kTypeClipboardSet = "clipboard_set";
inline constexpr std::string_view kTypeSetQuality = "set_quality";
inline constexpr std::string_view kTypeSelectMonitor = "select_monitor";
inline constexpr std::string_view kTypeRequestKeyframe = "request_keyframe";

// Values of "mode", "action" and "button". The host accepts all of them; this
// program's controller sends only "abs" moves and "down"/"up" actions.
inline constexpr std::string_view kMouseModeAbs = "abs";
inline constexpr std::string_view kMouseModeRel = "rel";
inline constexpr std::string_view kActionDown = "down";
inline constexpr std::string_view kActionUp = "up";
inline constexpr std::string_view kActionClick = "click";
inline constexpr std::string_view kActionDoubleClick = "dblclick";
inline constexpr std::string_view kButtonLeft = "left";
inline constexpr std::string_view kButtonRight = "right";
inline constexpr std::string_view kButtonMiddle = "middle";

// ---- Host to controller ----

// One monitor as the hello announces it (no position, unlike the capture
// record of the same name).
struct MonitorInfo {
  int Index = 0;
  std::string Name;
  int Width = 0;
  int Height = 0;
  bool Primary = false;
};

struct HelloMessage {
  std::string UserID;  // omitted from the JSON when empty
  std::string Type = std::string(kTypeHello);
  std::string DeviceID;
  std::vector<MonitorInfo> Monitors;
  int ActiveMonitor = 0;
  std::string Preset;
};

struct PongMessage {
  std::string Type = std::string(kTypePong);
  int64_t T = 0;
  double HostFPS = 0;
  double DroppedRatio = 0;
  uint64_t BufferedBytes = 0;
  double BitrateKbps = 0;
  std::string Preset;
};

struct StatusMessage {
  std::string Type = std::string(kTypeStatus);
  std::string Message;
};

struct ClipboardSyncMessage {
  std::string Type = std::string(kTypeClipboardSync);
  std::string Text;
};

// ---- Controller to host ----

struct PingMessage {
  std::string Type = std::string(kTypePing);
  int64_t T = 0;
};

struct KeyMessage {
  std::string Type = std::string(kTypeKey);
  std::string Code;
  std::string Action;
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;
};

struct TextMessage {
  std::string Type = std::string(kTypeText);
  std::string Value;
};

struct MouseMoveMessage {
  std::string Type = std::string(kTypeMouseMove);
  std::string Mode;
  double X = 0;
  double Y = 0;
  int64_t DX = 0;
  int64_t DY = 0;
};

struct MouseButtonMessage {
  std::string Type = std::string(kTypeMouseButton);
  std::string Button;
  std::string Action;
  double X = 0;
  double Y = 0;
  bool HasPos = false;
};

struct MouseWheelMessage {
  std::string Type = std::string(kTypeMouseWheel);
  int64_t DX = 0;
  int64_t DY = 0;
};

struct ClipboardSetMessage {
  std::string Type = std::string(kTypeClipboardSet);
  std::string Text;
};

struct SetQualityMessage {
  std::string Type = std::string(kTypeSetQuality);
  std::string Preset;
};

struct SelectMonitorMessage {
  std::string Type = std::string(kTypeSelectMonitor);
  int64_t Index = 0;
};

struct RequestKeyframeMessage {
  std::string Type = std::string(kTypeRequestKeyframe);
};

// The host's single decoding record covering every controller-to-host kind.
// Encoded, it leaves out empty members.
struct ControlMessage {
  std::string Type, Mode;
  double X = 0, Y = 0;
  int64_t DX = 0, DY = 0;
  std::string Button, Action;
  bool HasPos = false;
  std::string Code;
  bool Ctrl = false, Alt = false, Shift = false, Meta = false;
  std::string Value, Text, Preset;
  int64_t Index = 0;
  int64_t T = 0;
};

// ---- JSON form ----

base::json::Value ToJSON(const MonitorInfo& message);
base::json::Value ToJSON(const HelloMessage& message);
base::json::Value ToJSON(const PongMessage& message);
base::json::Value ToJSON(const StatusMessage& message);
base::json::Value ToJSON(const ClipboardSyncMessage& message);
base::json::Value ToJSON(const PingMessage& message);
base::json::Value ToJSON(const KeyMessage& message);
base::json::Value ToJSON(const TextMessage& message);
base::json::Value ToJSON(const MouseMoveMessage& message);
base::json::Value ToJSON(const MouseButtonMessage& message);
base::json::Value ToJSON(const MouseWheelMessage& message);
base::json::Value ToJSON(const ClipboardSetMessage& message);
base::json::Value ToJSON(const SetQualityMessage& message);
base::json::Value ToJSON(const SelectMonitorMessage& message);
base::json::Value ToJSON(const RequestKeyframeMessage& message);
base::json::Value ToJSON(const ControlMessage& message);

// Reads one object into a record whose fields start at their defaults. A
// value that is not an object (or null), or a member of the wrong JSON kind,
// is an error.
base::Error FromJSON(const base::json::Value& value, MonitorInfo& message);
base::Error FromJSON(const base::json::Value& value, HelloMessage& message);
base::Error FromJSON(const base::json::Value& value, PongMessage& message);
base::Error FromJSON(const base::json::Value& value, StatusMessage& message);
base::Error FromJSON(const base::json::Value& value, ClipboardSyncMessage& message);
base::Error FromJSON(const base::json::Value& value, PingMessage& message);
base::Error FromJSON(const base::json::Value& value, KeyMessage& message);
base::Error FromJSON(const base::json::Value& value, TextMessage& message);
base::Error FromJSON(const base::json::Value& value, MouseMoveMessage& message);
base::Error FromJSON(const base::json::Value& value, MouseButtonMessage& message);
base::Error FromJSON(const base::json::Value& value, MouseWheelMessage& message);
base::Error FromJSON(const base::json::Value& value, ClipboardSetMessage& message);
base::Error FromJSON(const base::json::Value& value, SetQualityMessage& message);
base::Error FromJSON(const base::json::Value& value, SelectMonitorMessage& message);
base::Error FromJSON(const base::json::Value& value, RequestKeyframeMessage& message);
base::Error FromJSON(const base::json::Value& value, ControlMessage& message);

// Compact JSON text of any record above.
template <class Message>
std::string Encode(const Message& message) {
  return base::json::Write(ToJSON(message));
}

// The text to send, or ErrControlMessageTooLarge() when it is longer than
// kMaxControlMessageBytes.
template <class Message>
base::Result<std::string> EncodeForSend(const Message& message) {
  std::string text = Encode(message);
  if (text.size() > kMaxControlMessageBytes) return ErrControlMessageTooLarge();
  return text;
}

// Parses received text, refusing more than kMaxControlMessageBytes (the
// receiver should already have ignored such a message). Never throws.
base::Result<base::json::Value> ParseControlText(std::string_view text);

// Parses received text into a record. Members absent from the text keep
// their defaults; for the typed records that includes Type, which keeps its
// kind's name unless the text says otherwise.
template <class Message>
base::Result<Message> Decode(std::string_view text) {
  base::Result<base::json::Value> value = ParseControlText(text);
  if (!value.ok()) return value.error();
  Message message{};
  if (base::Error err = FromJSON(*value, message)) return err;
  return message;
}

// Only the "type" of a received message, for receivers that pick the record
// to decode by kind.
base::Result<std::string> DecodeType(std::string_view text);

}  // namespace velto::protocol
