/*
 * Pins the preset table, the lookup by name and the JSON form to literal values. A change to any
 * row, key or key order shows up here as a failure.
 */
#include "internal/protocol/presets.h"

#include <gtest/gtest.h>

namespace velto::protocol {
namespace {

TEST(Presets, FixedTableLightestFirst) {
  const struct {
    const char* name;
    double scale;
    int quality;
    int fps;
    const char* label;
  } want[] = {
      {"fluent", 0.85, 72, 12, "极速"},
      {"sd", 0.9, 78, 20, "标清"},
      {"hd", 1.0, 84, 30, "高清"},
      {"ultra", 1.0, 92, 30, "原画"},
  };
  const std::vector<Preset>& table = Presets();
  // Stops the test on a different length, since the loop below indexes want by the table's size.
  ASSERT_EQ(table.size(), std::size(want));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].Name, want[i].name);
    EXPECT_EQ(table[i].Scale, want[i].scale);
    EXPECT_EQ(table[i].JPEGQuality, want[i].quality);
    EXPECT_EQ(table[i].FPS, want[i].fps);
    EXPECT_EQ(table[i].Label, want[i].label);
  }
  EXPECT_TRUE(FindPreset(kDefaultPresetName).has_value());
}

TEST(Presets, LookupIsExactAndCaseSensitive) {
  for (const Preset& preset : Presets()) {
    auto found = FindPreset(preset.Name);
    ASSERT_TRUE(found.has_value()) << preset.Name;
    EXPECT_EQ(found->JPEGQuality, preset.JPEGQuality);
  }
  // Near misses: other letter case, a space on either side, the empty name, and a label in place
  // of a name.
  for (const char* name : {"HD", "Hd", "hd ", " hd", "", "medium", "极速"}) {
    EXPECT_FALSE(FindPreset(name).has_value()) << name;
  }
}

TEST(Presets, PublishedJSONForm) {
  EXPECT_EQ(base::json::Write(PresetsJSON()),
            R"([{"name":"fluent","scale":0.85,"jpegQuality":72,"fps":12,"label":"极速"},)"
            R"({"name":"sd","scale":0.9,"jpegQuality":78,"fps":20,"label":"标清"},)"
            R"({"name":"hd","scale":1.0,"jpegQuality":84,"fps":30,"label":"高清"},)"
            R"({"name":"ultra","scale":1.0,"jpegQuality":92,"fps":30,"label":"原画"}])");

  Preset read;
  auto value = base::json::Parse(
      R"({"NAME":"sd","Scale":0.9,"jpegquality":78,"FPS":20,"label":"标清","x":1})");
  ASSERT_TRUE(value.ok());
  // An Error converts to true when it holds a failure, so false means the read succeeded.
  ASSERT_FALSE(FromJSON(*value, read));
  // Comparing the written text covers all five fields at once.
  EXPECT_EQ(base::json::Write(ToJSON(read)), base::json::Write(ToJSON(*FindPreset("sd"))));

  // FPS is an int: 29.97 is refused, not cut to 29.
  auto fraction = base::json::Parse(R"({"fps":29.97})");
  ASSERT_TRUE(fraction.ok());
  EXPECT_TRUE(FromJSON(*fraction, read));
}

}  // namespace
}  // namespace velto::protocol
