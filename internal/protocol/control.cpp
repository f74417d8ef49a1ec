#include "internal/protocol/control.h"

#include "internal/protocol/json_fields.h"

namespace velto::protocol {

using base::Error;
using base::json::ObjectReader;
using base::json::Value;

const Error& ErrControlMessageTooLarge() {
  static const Error err = Error::New(std::string(kControlMessageTooLarge));
  return err;
}

const Error& ErrControlChannelNotOpen() {
  static const Error err = Error::New(std::string(kControlChannelNotOpen));
  return err;
}

const Error& ErrControlChannelBackpressure() {
  static const Error err = Error::New(std::string(kControlChannelBackpressure));
  return err;
}

// ---- Writing: members in field order, all present ----

Value ToJSON(const MonitorInfo& m) {
  Value out = Value::object();
  out["index"] = m.Index;
  out["name"] = m.Name;
  out["width"] = m.Width;
  out["height"] = m.Height;
  out["primary"] = m.Primary;
  return out;
}

Value ToJSON(const HelloMessage& m) {
  Value out = Value::object();
  // The only member ever left out: a host without a logged-in account sends
  // no "userId" at all rather than an empty one.
  if (!m.UserID.empty()) out["userId"] = m.UserID;
  out["type"] = m.Type;
  out["deviceId"] = m.DeviceID;
  Value monitors = Value::array();
  for (const MonitorInfo& monitor : m.Monitors) monitors.push_back(ToJSON(monitor));
  out["monitors"] = std::move(monitors);
  out["activeMonitor"] = m.ActiveMonitor;
  out["preset"] = m.Preset;
  return out;
}

Value ToJSON(const PongMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["t"] = m.T;
  out["hostFps"] = m.HostFPS;
  out["droppedRatio"] = m.DroppedRatio;
  out["bufferedBytes"] = m.BufferedBytes;
  out["bitrateKbps"] = m.BitrateKbps;
  out["preset"] = m.Preset;
  return out;
}

Value ToJSON(const StatusMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["message"] = m.Message;
  return out;
}

Value ToJSON(const ClipboardSyncMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["text"] = m.Text;
  return out;
}

Value ToJSON(const PingMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["t"] = m.T;
  return out;
}

Value ToJSON(const KeyMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["code"] = m.Code;
  out["action"] = m.Action;
  out["ctrl"] = m.Ctrl;
  out["alt"] = m.Alt;
  out["shift"] = m.Shift;
  out["meta"] = m.Meta;
  return out;
}

Value ToJSON(const TextMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["value"] = m.Value;
  return out;
}

Value ToJSON(const MouseMoveMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["mode"] = m.Mode;
  out["x"] = m.X;
  out["y"] = m.Y;
  out["dx"] = m.DX;
  out["dy"] = m.DY;
  return out;
}

Value ToJSON(const MouseButtonMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["button"] = m.Button;
  out["action"] = m.Action;
  out["x"] = m.X;
  out["y"] = m.Y;
  out["hasPos"] = m.HasPos;
  return out;
}

Value ToJSON(const MouseWheelMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["dx"] = m.DX;
  out["dy"] = m.DY;
  return out;
}

Value ToJSON(const ClipboardSetMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["text"] = m.Text;
  return out;
}

Value ToJSON(const SetQualityMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["preset"] = m.Preset;
  return out;
}

Value ToJSON(const SelectMonitorMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  out["index"] = m.Index;
  return out;
}

Value ToJSON(const RequestKeyframeMessage& m) {
  Value out = Value::object();
  out["type"] = m.Type;
  return out;
}

Value ToJSON(const ControlMessage& m) {
  Value out = Value::object();
  auto text = [&](const char* key, const std::string& field) {
    if (!field.empty()) out[key] = field;
  };
  auto number = [&](const char* key, auto field) {
    if (field != 0) out[key] = field;
  };
  auto flag = [&](const char* key, bool field) {
    if (field) out[key] = true;
  };
  text("type", m.Type);
  text("mode", m.Mode);
  number("x", m.X);
  number("y", m.Y);
  number("dx", m.DX);
  number("dy", m.DY);
  text("button", m.Button);
  text("action", m.Action);
  flag("hasPos", m.HasPos);
  text("code", m.Code);
  flag("ctrl", m.Ctrl);
  flag("alt", m.Alt);
  flag("shift", m.Shift);
  flag("meta", m.Meta);
  text("value", m.Value);
  text("text", m.Text);
  text("preset", m.Preset);
  number("index", m.Index);
  number("t", m.T);
  return out;
}

// ---- Reading ----

Error FromJSON(const Value& value, MonitorInfo& m) {
  ObjectReader reader(value);
  detail::ReadInt(reader, "index", m.Index);
  reader.Text("name", m.Name);
  detail::ReadInt(reader, "width", m.Width);
  detail::ReadInt(reader, "height", m.Height);
  reader.Bool("primary", m.Primary);
  return reader.error();
}

Error FromJSON(const Value& value, HelloMessage& m) {
  ObjectReader reader(value);
  reader.Text("userId", m.UserID).Text("type", m.Type).Text("deviceId", m.DeviceID);
  reader.List<MonitorInfo>("monitors", m.Monitors, [](const Value& item, MonitorInfo& monitor) {
    return FromJSON(item, monitor);
  });
  detail::ReadInt(reader, "activeMonitor", m.ActiveMonitor);
  reader.Text("preset", m.Preset);
  return reader.error();
}

Error FromJSON(const Value& value, PongMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type)
      .Int64("t", m.T)
      .Double("hostFps", m.HostFPS)
      .Double("droppedRatio", m.DroppedRatio)
      .Uint64("bufferedBytes", m.BufferedBytes)
      .Double("bitrateKbps", m.BitrateKbps)
      .Text("preset", m.Preset);
  return reader.error();
}

Error FromJSON(const Value& value, StatusMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Text("message", m.Message);
  return reader.error();
}

Error FromJSON(const Value& value, ClipboardSyncMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Text("text", m.Text);
  return reader.error();
}

Error FromJSON(const Value& value, PingMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Int64("t", m.T);
  return reader.error();
}

Error FromJSON(const Value& value, KeyMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type)
      .Text("code", m.Code)
      .Text("action", m.Action)
      .Bool("ctrl", m.Ctrl)
      .Bool("alt", m.Alt)
      .Bool("shift", m.Shift)
      .Bool("meta", m.Meta);
  return reader.error();
}

Error FromJSON(const Value& value, TextMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Text("value", m.Value);
  return reader.error();
}

Error FromJSON(const Value& value, MouseMoveMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type)
      .Text("mode", m.Mode)
      .Double("x", m.X)
      .Double("y", m.Y)
      .Int64("dx", m.DX)
      .Int64("dy", m.DY);
  return reader.error();
}

Error FromJSON(const Value& value, MouseButtonMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type)
      .Text("button", m.Button)
      .Text("action", m.Action)
      .Double("x", m.X)
      .Double("y", m.Y)
      .Bool("hasPos", m.HasPos);
  return reader.error();
}

Error FromJSON(const Value& value, MouseWheelMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Int64("dx", m.DX).Int64("dy", m.DY);
  return reader.error();
}

Error FromJSON(const Value& value, ClipboardSetMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Text("text", m.Text);
  return reader.error();
}

Error FromJSON(const Value& value, SetQualityMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Text("preset", m.Preset);
  return reader.error();
}

Error FromJSON(const Value& value, SelectMonitorMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type).Int64("index", m.Index);
  return reader.error();
}

Error FromJSON(const Value& value, RequestKeyframeMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type);
  return reader.error();
}

Error FromJSON(const Value& value, ControlMessage& m) {
  ObjectReader reader(value);
  reader.Text("type", m.Type)
      .Text("mode", m.Mode)
      .Double("x", m.X)
      .Double("y", m.Y)
      .Int64("dx", m.DX)
      .Int64("dy", m.DY)
      .Text("button", m.Button)
      .Text("action", m.Action)
      .Bool("hasPos", m.HasPos)
      .Text("code", m.Code)
      .Bool("ctrl", m.Ctrl)
      .Bool("alt", m.Alt)
      .Bool("shift", m.Shift)
      .Bool("meta", m.Meta)
      .Text("value", m.Value)
      .Text("text", m.Text)
      .Text("preset", m.Preset)
      .Int64("index", m.Index)
      .Int64("t", m.T);
  return reader.error();
}

base::Result<Value> ParseControlText(std::string_view text) {
  return base::json::ParseLimited(text, kMaxControlMessageBytes);
}

base::Result<std::string> DecodeType(std::string_view text) {
  base::Result<Value> value = ParseControlText(text);
  if (!value.ok()) return value.error();
  std::string type;
  ObjectReader reader(*value);
  reader.Text("type", type);
  if (reader.error()) return reader.error();
  return type;
}

}  // namespace velto::protocol
