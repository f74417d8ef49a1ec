/*
 * Keeps the preset table in one place and derives the rest from it. Lookup walks the table by
 * name, and the JSON array is built row by row through the same field list that reading uses.
 */
#include "internal/protocol/presets.h"

#include "internal/base/json_record.h"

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
    // Returns a copy of the row, so a caller can change its result without touching the table.
    if (preset.Name == name) return preset;
  }
  return std::nullopt;
}

namespace json = base::json;

namespace {

// Shared by ToJSON and FromJSON, so a renamed key changes both directions together.
constexpr auto kPresetFields =
    json::Fields(json::Member("name", &Preset::Name), json::Member("scale", &Preset::Scale),
                 json::Member("jpegQuality", &Preset::JPEGQuality),
                 json::Member("fps", &Preset::FPS), json::Member("label", &Preset::Label));

}  // namespace

base::json::Value ToJSON(const Preset& preset) { return json::WriteRecord(preset, kPresetFields); }

base::json::Value PresetsJSON() {
  base::json::Value out = base::json::Value::array();
  for (const Preset& preset : Presets()) out.push_back(ToJSON(preset));
  return out;
}

base::Error FromJSON(const base::json::Value& value, Preset& preset) {
  return json::ReadRecord(value, preset, kPresetFields);
}

}  // namespace velto::protocol
