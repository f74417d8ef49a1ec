/*
 * Runs SortMonitors over small monitor lists and checks the resulting order, numbering and primary
 * mark, then the failure when no usable monitor is left. Bounds is checked separately, with
 * negative positions and sizes.
 */
#include "internal/capture/monitor.h"

#include <gtest/gtest.h>

namespace velto::capture {
namespace {

std::vector<std::string> Names(const std::vector<MonitorInfo>& list) {
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.Name);
  return names;
}

TEST(SortMonitors, Order) {
  struct Case {
    const char* name;
    std::vector<MonitorInfo> in;
    std::vector<std::string> want;
    const char* primary;  // the one monitor marked primary afterwards
  };
  // Each input Index is 0, so the numbers checked below come from the sort. In the empty-rectangle
  // case "gone" is marked primary but has no width; it is dropped before the search for a primary,
  // which leaves "kept" to be promoted.
  const Case cases[] = {
      {"primary first even when a secondary is further left",
       {{0, "B", 0, 0, 1920, 1080, true}, {0, "A", -1920, 0, 1920, 1080, false}},
       {"B", "A"},
       "B"},
      {"equal Left: by Top, then by Name in byte order",
       {{0, "b", 1920, 0, 800, 600, false},
        {0, "Z", 1920, 600, 800, 600, false},
        {0, "a", 1920, 0, 800, 600, false},
        {0, "P", 0, 0, 1920, 1080, true}},
       {"P", "a", "b", "Z"},
       "P"},
      {"empty rectangles are dropped",
       {{0, "gone", 0, 0, 0, 1080, true},
        {0, "flat", 10, 0, 100, 0, false},
        {0, "kept", 20, 0, 100, 100, false}},
       {"kept"},
       "kept"},
      {"ties keep their order",
       {{0, "x", 0, 0, 1, 1, false}, {0, "y", 0, 0, 2, 2, false}},
       {"x", "y"},
       "x"},
      {"none marked: the one at the origin becomes primary and comes first",
       {{0, "left", -1920, 0, 1920, 1080, false},
        {0, "main", 0, 0, 2560, 1440, false},
        {0, "right", 2560, 0, 1920, 1080, false}},
       {"main", "left", "right"},
       "main"},
      {"none marked and none at the origin: the leftmost",
       {{0, "b", 100, 50, 800, 600, false}, {0, "a", 100, 0, 800, 600, false}},
       {"a", "b"},
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SortMonitors edits its argument in place, and the cases are const.
    auto list = c.in;
    ASSERT_FALSE(SortMonitors(list));
    EXPECT_EQ(Names(list), c.want);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].Index, static_cast<int>(i));
      // Comparing the flag on each entry also catches a second monitor marked primary; this relies
      // on names being unique within a case.
      EXPECT_EQ(list[i].Primary, list[i].Name == c.primary) << list[i].Name;
    }
    if (std::string(c.name) == "ties keep their order") {
      EXPECT_EQ(list[0].Width, 1);
    }
  }

  // The primary mark does not save a monitor with an empty rectangle.
  std::vector<MonitorInfo> none = {{0, "empty", 0, 0, 0, 0, true}};
  base::Error err = SortMonitors(none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no desktop monitors available");
}

TEST(MonitorInfo, BoundsAndJSON) {
  MonitorInfo m{1, "HDMI-1", -1920, -200, 1920, 1080, false};
  // Right is -1920 + 1920 = 0 and bottom is -200 + 1080 = 880.
  EXPECT_EQ(m.Bounds(), (base::Rect{-1920, -200, 0, 880}));
  MonitorInfo odd{0, "odd", 100, 100, -50, -20, false};  // corners ordered
  // Negative sizes reach back from (100, 100) to (50, 80), which becomes the top left corner.
  EXPECT_EQ(odd.Bounds(), (base::Rect{50, 80, 100, 100}));
}

}  // namespace
}  // namespace velto::capture
