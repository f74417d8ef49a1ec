/*
 * Checks the target and the name of a shortcut with tables of devices and expected strings. Each
 * row builds its device through one helper, and a loop runs the function under test on it. An
 * empty expected target stands for a refusal, which works because an accepted target is never
 * empty.
 */
#include "internal/winui/system/shortcut.h"

#include <gtest/gtest.h>

namespace velto::winui {
namespace {

using discovery::SavedDevice;

discovery::SavedDevice device(std::string deviceId, std::string address, std::string remark,
                              std::string mode) {
  discovery::SavedDevice d;
  d.deviceId = std::move(deviceId);
  d.address = std::move(address);
  d.remark = std::move(remark);
  d.mode = std::move(mode);
  return d;
}

TEST(ShortcutTest, TargetIsTheDeviceIDUnlessOnlyAnAddressReachesIt) {
  struct Case {
    SavedDevice device;
    std::string want;  // "" : refused
  };
  // The NUL row passes its length, 7, since a plain literal would end at "123" and be accepted.
  // Its literal is split because "\0456" would read as the octal escape \045 followed by "6".
  const Case cases[] = {
      {device("123456789", "10.0.0.2", {}, "direct"), "123456789"},
      {device({}, "10.0.0.2", {}, "direct"), "10.0.0.2"},
      {device({}, "10.0.0.2", {}, {}), "10.0.0.2"},
      // Reached by signaling, the device ID is the only target, even empty.
      {device({}, "10.0.0.2", {}, "signal"), ""},
      {device({}, {}, {}, "direct"), ""},
      {device({}, "a\"b", {}, {}), ""},
      {device({}, "host\r", {}, {}), ""},
      {device("12345\n6789", {}, {}, {}), ""},
      {device(std::string("123\0"
                          "456",
                          7),
              {}, {}, {}),
       ""},
      // Everything else is the Exec quoting's business, not a refusal.
      {device({}, "$(rm -rf ~) `id` %f 'x' \\", {}, {}), "$(rm -rf ~) `id` %f 'x' \\"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> target = ShortcutTarget(c.device);
    if (c.want.empty()) {
      ASSERT_FALSE(target.ok()) << c.device.address << c.device.deviceId;
      EXPECT_EQ(target.error().Message(), "快捷方式目标无效");
    } else {
      // Must be an ASSERT: the next line dereferences the result, which holds a value only on
      // success.
      ASSERT_TRUE(target.ok()) << target.error().Message();
      EXPECT_EQ(*target, c.want);
    }
  }
}

TEST(ShortcutTest, NamesAreSafeFileNames) {
  struct Case {
    SavedDevice device;
    std::string want;
  };
  // Ten over the limit of 60. The second pair uses a character of three UTF-8 bytes, so a cut at
  // 60 bytes would leave 20 characters and fail.
  const std::string seventy(70, 'x');
  std::string chinese70;
  for (int i = 0; i < 70; ++i) chinese70 += "电";
  std::string chinese60;
  for (int i = 0; i < 60; ++i) chinese60 += "电";
  // In the "tab" row the tab, both control bytes and the line feed each become "_", while the
  // space stays. In the last row the lone byte 0xFF comes out as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {device("123456789", {}, "a/b:c", {}), "a_b_c"},
      {device("123456789", {}, {}, {}), "123456789"},
      {device({}, "10.0.0.2", {}, {}), "远程电脑"},
      {device({}, {}, "<>:\"/\\|?*", {}), "_________"},
      {device({}, {}, "tab\there\x01\x1f new\nline", {}), "tab_here__ new_line"},
      {device({}, {}, "O'Brien’s ‘PC’", {}), "O'Brien’s ‘PC’"},
      {device({}, {}, seventy, {}), std::string(60, 'x')},
      {device({}, {}, chinese70, {}), chinese60},
      {device({}, {}, "..\xff", {}), "..\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortcutName(c.device), c.want) << c.device.remark;
  EXPECT_EQ(ShortcutBaseName("a_b_c"), "Velto - a_b_c");
}

}  // namespace
}  // namespace velto::winui
