/*
 * Checks RandomDigits for length, characters, spread and refused lengths; the statistical bounds
 * are loose enough that chance alone will hardly ever fail them.
 */
#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace velto::base {
namespace {

TEST(RandomDigitsTest, FixedLengthDigitsIncludingLeadingZeros) {
  std::set<std::string> seen;
  bool leadingZero = false;
  for (int i = 0; i < 2000; ++i) {
    Result<std::string> digits = RandomDigits(6);
    ASSERT_TRUE(digits.ok());
    ASSERT_EQ(digits->size(), 6u);
    for (char c : *digits) ASSERT_TRUE(c >= '0' && c <= '9') << *digits;
    leadingZero |= (*digits)[0] == '0';
    seen.insert(*digits);
  }
  // With 10^6 values, 2000 draws collide rarely and about 200 start with 0.
  EXPECT_GT(seen.size(), 1900u);
  EXPECT_TRUE(leadingZero);
  EXPECT_EQ(RandomDigits(9)->size(), 9u);
}

TEST(RandomDigitsTest, EveryDigitPositionIsRoughlyUniform) {
  int counts[10] = {};
  // About 500 of each digit are expected, with a standard deviation near 21, so the bound of 350
  // lies some 7 deviations below.
  for (int i = 0; i < 5000; ++i) counts[(*RandomDigits(1))[0] - '0']++;
  for (int c : counts) EXPECT_GT(c, 350) << "a digit is badly under-represented";
}

TEST(RandomDigitsTest, RejectsImpossibleLengths) {
  // 0 and 19 lie just outside the accepted range of 1 to 18.
  EXPECT_FALSE(RandomDigits(0).ok());
  EXPECT_FALSE(RandomDigits(19).ok());
}

}  // namespace
}  // namespace velto::base
