#include "internal/input/x11/keycodes.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/input/key_table.h"

namespace velto::input {
namespace {

// Every key must reach the X server as its own keycode, or two controller
// keys would type the same thing.
TEST(KeyTableTest, EveryKeyHasItsOwnEvdevCode) {
  std::set<int> seen;
  for (const auto& [name, key] : KeyTable()) {
    int code = x11::EvdevCode(key.VK, key.ScanCode, key.Extended);
    EXPECT_GT(code, 0) << name;
    EXPECT_TRUE(seen.insert(code).second) << name << " shares evdev code " << code;
  }
  struct Case {
    const char* name;
    int evdev;
  };
  // Values from linux/input-event-codes.h.
  const Case cases[] = {
      {"KeyA", 30},           {"Escape", 1},        {"F11", 87},       {"F12", 88},
      {"NumpadMultiply", 55}, {"PrintScreen", 99},  {"Pause", 119},    {"ArrowLeft", 105},
      {"ArrowUp", 103},       {"ArrowDown", 108},   {"Delete", 111},   {"NumpadEnter", 96},
      {"NumpadDivide", 98},   {"ControlRight", 97}, {"AltRight", 100}, {"MetaLeft", 125},
      {"MetaRight", 126},     {"ContextMenu", 127}, {"NumLock", 69},   {"IntlBackslash", 86},
  };
  for (const Case& c : cases) {
    const Key& key = *LookupKey(c.name);
    EXPECT_EQ(x11::EvdevCode(key.VK, key.ScanCode, key.Extended), c.evdev) << c.name;
  }
}

}  // namespace
}  // namespace velto::input
