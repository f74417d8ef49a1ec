#include "internal/protocol/presets.h"

#include "internal/protocol/json_fields.h"

namespace velto::protocol {

const std::vector<Preset>& Presets() {
  static const std::vector<Preset> table = {
      {"fluent", 0.85, 72, 12, "极速"},
      {"sd", 0.9, 78, 20, "标清"},
      {"hd", 1.0, 84, 30, "高清"},
      {"ultra", 1.0, 92, 30, "原画"},
  };
  return table;
}

std::optional<Preset> FindPreset(std::string_view name) {
  for (const Preset& preset : Presets()) {
    if (preset.Name == name) return preset;
  }
  return std::nullopt;
}

base::json::Value ToJSON(const Preset& preset) {
  base::json::Value out = base::json::Value::object();
  out["name"] = preset.Name;
  out["scale"] = preset.Scale;
  out["jpegQuality"] = preset.JPEGQuality;
  out["fps"] = preset.FPS;
  out["label"] = preset.Label;
  return out;
}

base::json::Value PresetsJSON() {
  base::json::Value out = base::json::Value::array();
  for (const Preset& preset : Presets()) out.push_back(ToJSON(preset));
  return out;
}

base::Error FromJSON(const base::json::Value& value, Preset& preset) {
  base::json::ObjectReader reader(value);
  reader.Text("name", preset.Name).Double("scale", preset.Scale);
  detail::ReadInt(reader, "jpegQuality", preset.JPEGQuality);
  detail::ReadInt(reader, "fps", preset.FPS);
  reader.Text("label", preset.Label);
  return reader.error();
}

}  // namespace velto::protocol
