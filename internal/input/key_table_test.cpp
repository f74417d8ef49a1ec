/*
 * Checks the size of the key table, a sample of its entries and the refusal of names that nearly
 * match.
 */
#include "internal/input/key_table.h"

#include <gtest/gtest.h>

namespace velto::input {
namespace {

TEST(KeyTableTest, NamesMapToTheirKeys) {
  // 47 listed keys, 26 letters, 20 digits on the two pads and 12 function keys. A duplicate name
  // would lower the count.
  EXPECT_EQ(KeyTable().size(), 105u);
  struct Case {
    const char* name;
    Key want;
  };
  // The samples sit at the edges of the computed ranges, such as F10 and F11, where the scan code
  // formula changes.
  const Case cases[] = {
      {"KeyA", {0x41, 0x1E, false}},        {"KeyM", {0x4D, 0x32, false}},
      {"KeyZ", {0x5A, 0x2C, false}},        {"Digit0", {0x30, 0x0B, false}},
      {"Digit1", {0x31, 0x02, false}},      {"Digit9", {0x39, 0x0A, false}},
      {"Numpad0", {0x60, 0x52, false}},     {"Numpad5", {0x65, 0x4C, false}},
      {"Numpad9", {0x69, 0x49, false}},     {"F1", {0x70, 0x3B, false}},
      {"F10", {0x79, 0x44, false}},         {"F11", {0x7A, 0x57, false}},
      {"F12", {0x7B, 0x58, false}},         {"Enter", {0x0D, 0x1C, false}},
      {"NumpadEnter", {0x0D, 0x1C, true}},  {"ControlRight", {0xA3, 0x1D, true}},
      {"AltRight", {0xA5, 0x38, true}},     {"Pause", {0x13, 0x00, false}},
      {"NumpadDivide", {0x6F, 0x35, true}}, {"IntlBackslash", {0xE2, 0x56, false}},
  };
  for (const Case& c : cases) {
    const Key* key = LookupKey(c.name);
    ASSERT_NE(key, nullptr) << c.name;
    EXPECT_EQ(*key, c.want) << c.name;
  }
  // Near misses: one step outside a range, wrong case, a bare prefix and a trailing space.
  for (const char* unknown : {"F13", "F0", "keya", "Key", "Digit10", "", "MetaLeft "}) {
    EXPECT_EQ(LookupKey(unknown), nullptr) << unknown;
  }
}

}  // namespace
}  // namespace velto::input
