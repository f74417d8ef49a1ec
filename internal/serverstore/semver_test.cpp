/*
 * Checks version precedence and the refusal of malformed text, mostly through CompareVersions. A
 * table of pairs is compared in both directions, and a list of bad texts is tried on either side
 * of a valid version. Further checks pin down the length limit, the handling of build metadata and
 * the fields of a parsed version.
 */
#include "internal/serverstore/semver.h"

#include <gtest/gtest.h>

namespace velto::serverstore {
namespace {

TEST(CompareVersionsTest, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Several rows fail under a simpler comparison: alpha.2 against alpha.10 goes wrong as text, and
  // the two long digit strings do not fit in 64 bits, so the one with more digits has to win. "B"
  // ranks below "a" because its byte value is 66 against 97.
  const Case cases[] = {
      {"v2.0.2", "2.0.1", 1},
      {"2.0.1-beta", "2.0.1", -1},
      {"2.0.1-alpha.2", "2.0.1-alpha.10", -1},
      {"2.0.1-alpha", "2.0.1-alpha.1", -1},
      {"2.0.1+build5", "2.0.1", 0},
      {"2.0.1-rc.1+build.7", "2.0.1-rc.1+other", 0},
      // The chain of the rules' own example, each below the next.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      // Numbers compare as numbers, never as text.
      {"1.9.0", "1.10.0", -1},
      {"2.0.9", "2.0.10", -1},
      {"10.0.0", "9.99.99", 1},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
      // Numeric pre-release identifiers beyond 64 bits still compare by value.
      {"1.0.0-123456789012345678901234567890", "1.0.0-99999999999999999999999999999", 1},
      // Numeric identifiers rank below alphanumeric ones; text by bytes.
      {"1.0.0-2", "1.0.0-1a", -1},
      {"1.0.0-B", "1.0.0-a", -1},
      {"1.0.0-x-y", "1.0.0-x", 1},
      {"0.0.0", "0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    base::Result<int> forward = CompareVersions(c.a, c.b);
    base::Result<int> backward = CompareVersions(c.b, c.a);
    // Stops the test before the results are dereferenced, since an error holds no value to read.
    ASSERT_TRUE(forward.ok() && backward.ok());
    EXPECT_EQ(*forward, c.want);
    // Swapping the arguments must flip the sign; for rows that want 0, both directions must give
    // 0.
    EXPECT_EQ(*backward, -c.want);
  }
}

TEST(CompareVersionsTest, InvalidVersionsAreRefused) {
  const std::string tooLong = "1.0.0-" + std::string(251, 'a');  // 257 bytes
  const std::string longest = "1.0.0-" + std::string(250, 'a');  // 256 bytes
  // The longest allowed text parses, so tooLong, one byte more of the same form, can only be
  // refused for its length.
  EXPECT_TRUE(ParseVersion(longest).ok());
  // Some entries fail in a less obvious place. "-1.0.0" and "+2.0.1" are cut at their first
  // character and leave an empty core. "1.0.-1" is read as core "1.0." with pre-release "1", so
  // its third number is empty. "vv2.0.1" loses one "v" and fails on "v2".
  for (const std::string& bad : {std::string(),
                                 std::string("2.0"),
                                 std::string("02.0.1"),
                                 std::string("2.00.1"),
                                 std::string("2.0.1.0"),
                                 std::string("2.0.x"),
                                 std::string("vv2.0.1"),
                                 std::string("V2.0.1"),
                                 std::string("2.0.1-"),
                                 std::string("2.0.1-01"),
                                 std::string("2.0.1-a..b"),
                                 std::string("2.0.1-a_b"),
                                 std::string("2.0.1+"),
                                 std::string("2.0.1+a..b"),
                                 std::string("2.0.1+ä"),
                                 std::string("-1.0.0"),
                                 std::string(" 2.0.1"),
                                 std::string("2.0.1 "),
                                 std::string("+2.0.1"),
                                 std::string("1.0.-1"),
                                 std::string("18446744073709551616.0.0"),
                                 tooLong,
                                 std::string("v")}) {
    SCOPED_TRACE(bad);
    base::Result<int> result = CompareVersions(bad, "1.0.0");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(ErrInvalidVersion()));
    EXPECT_EQ(result.error().Message(), "invalid semantic version");
    // The bad text now comes second, which shows that the right side is checked even when the left
    // one parses.
    EXPECT_FALSE(CompareVersions("1.0.0", bad).ok());
  }
  // Leading zeros are allowed in build metadata, and a "-" after "+" is part
  // of it, not a pre-release.
  EXPECT_EQ(*CompareVersions("1.0.0+001", "1.0.0"), 0);
  // If the pre-release were split off first, the core would be "1.0.0+exp" and the version would
  // be refused.
  EXPECT_EQ(*CompareVersions("1.0.0+exp-sha.5114f85", "1.0.0"), 0);
  base::Result<SemanticVersion> parsed = ParseVersion("v1.2.3-rc.1+b");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->major, 1u);
  EXPECT_EQ(parsed->minor, 2u);
  EXPECT_EQ(parsed->patch, 3u);
  // Stored without the leading "-", and the build part "b" leaves no trace.
  EXPECT_EQ(parsed->prerelease, "rc.1");
}

}  // namespace
}  // namespace velto::serverstore
