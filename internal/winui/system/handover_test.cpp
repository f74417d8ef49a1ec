#include "internal/winui/system/handover.h"

#include <gtest/gtest.h>

namespace velto::winui {
namespace {

TEST(HandOverTest, MessagesCarryTargetsBelowTheLimit) {
  EXPECT_EQ(EncodeHandOver("123456789"), "VELT123456789");
  EXPECT_EQ(DecodeHandOver("VELT123456789"), "123456789");
  EXPECT_EQ(DecodeHandOver("VELT"), "");
  EXPECT_EQ(DecodeHandOver(EncodeHandOver("")), "");

  // 2,047 bytes go; from 2,048 on only the "come forward" goes.
  const std::string longest(kMaxHandOverTargetBytes - 1, 'a');
  const std::string tooLong(kMaxHandOverTargetBytes, 'a');
  EXPECT_EQ(DecodeHandOver(EncodeHandOver(longest)), longest);
  EXPECT_EQ(EncodeHandOver(tooLong), "VELT");
}

TEST(HandOverTest, ReceiverIgnoresWhatDoesNotFit) {
  struct Case {
    std::string message;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"VEL", std::nullopt},
      {"velt123", std::nullopt},
      {"XELT123", std::nullopt},
      {"VELT" + std::string(kMaxHandOverTargetBytes, 'a'), std::nullopt},
      {"VELT\xC3(", std::nullopt},
      {"VELT\xED\xA0\x80", std::nullopt},
      {std::string("VELT12\0junk\xff", 12), "12"},
      {"VELT10.0.0.2:19384", "10.0.0.2:19384"},
      {"VELT设备", "设备"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHandOver(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace velto::winui
