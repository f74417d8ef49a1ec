#include "internal/winui/input/key_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/input/key_table.h"

namespace velto::winui {
namespace {

TEST(KeyCodesTest, EvdevCodesNameTheirKeys) {
  struct Case {
    int evdev;
    std::string_view code;
  };
  const Case cases[] = {
      {1, "Escape"},
      {2, "Digit1"},
      {11, "Digit0"},
      {16, "KeyQ"},
      {30, "KeyA"},
      {44, "KeyZ"},
      {28, "Enter"},
      {96, "NumpadEnter"},
      {29, "ControlLeft"},
      {97, "ControlRight"},
      {42, "ShiftLeft"},
      {54, "ShiftRight"},
      {56, "AltLeft"},
      {100, "AltRight"},
      {125, "MetaLeft"},
      {126, "MetaRight"},
      {127, "ContextMenu"},
      {71, "Numpad7"},
      {82, "Numpad0"},
      {98, "NumpadDivide"},
      {87, "F11"},
      {88, "F12"},
      {183, "F13"},
      {194, "F24"},
      {119, "Pause"},
      {99, "PrintScreen"},
      {86, "IntlBackslash"},
      {105, "ArrowLeft"},
      {111, "Delete"},
      {41, "Backquote"},
      // Keys the host has no name for are not forwarded.
      {0, ""},
      {84, ""},
      {85, ""},
      {101, ""},
      {113, ""},
      {195, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeFromEvdev(c.evdev), c.code) << c.evdev;
}

// Every key of a PC keyboard that the host can type has a code here, each
// code belongs to one key, and the only codes the host does not know are
// F13 to F24, which it drops.
TEST(KeyCodesTest, CoverTheHostsKeyTable) {
  std::set<std::string> seen;
  for (int evdev = 0; evdev < 256; ++evdev) {
    std::string_view code = CodeFromEvdev(evdev);
    if (code.empty()) continue;
    EXPECT_TRUE(seen.insert(std::string(code)).second) << code;
    bool extraFunctionKey = evdev >= 183 && evdev <= 194;
    EXPECT_EQ(input::LookupKey(code) != nullptr, !extraFunctionKey) << code;
  }
  for (const auto& [name, key] : input::KeyTable()) EXPECT_TRUE(seen.contains(name)) << name;
}

TEST(KeyCodesTest, PrintableCodes) {
  for (std::string_view code :
       {"KeyA", "Digit5", "Numpad0", "NumpadAdd", "NumpadDecimal", "Space", "Quote", "Slash",
        "Comma", "Equal", "Minus", "Period", "Backquote", "Backslash", "Semicolon", "BracketLeft",
        "BracketRight", "IntlBackslash"}) {
    EXPECT_TRUE(IsPrintableCode(code)) << code;
  }
  for (std::string_view code : {"NumpadEnter", "Enter", "Tab", "Backspace", "F1", "ShiftLeft",
                                "ArrowUp", "NumLock", "Escape", "ContextMenu", ""}) {
    EXPECT_FALSE(IsPrintableCode(code)) << code;
  }
}

}  // namespace
}  // namespace velto::winui
