// Quality presets: the fixed ladder of picture size, JPEG quality and frame
// rate that host and controller agree on by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace velto::protocol {

struct Preset {
  std::string Name;
  double Scale = 0;     // applied to the monitor's width and height, 0 < Scale <= 1
  int JPEGQuality = 0;  // 1...100
  int FPS = 0;          // target frames per second
  std::string Label;    // shown to the user
};

// The preset a new host session starts with.
inline constexpr std::string_view kDefaultPresetName = "hd";

// The table, lightest first: "fluent", "sd", "hd", "ultra". The order is the
// order of the preset buttons and of stepping down and up; it never changes.
const std::vector<Preset>& Presets();

// Exact, case-sensitive lookup: "HD" is not a preset.
std::optional<Preset> FindPreset(std::string_view name);

// The published form: {"name","scale","jpegQuality","fps","label"}.
base::json::Value ToJSON(const Preset& preset);
// The whole table as a JSON array, in table order.
base::json::Value PresetsJSON();
// Reads the published form (keys matched without regard to case).
base::Error FromJSON(const base::json::Value& value, Preset& preset);

}  // namespace velto::protocol
