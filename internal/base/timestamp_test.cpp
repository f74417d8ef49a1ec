/*
 * Checks the conversion between instants and text in both directions, with the weight on the
 * edges: fractions, times before 1970, leap days, offsets, and the first and last year that can be
 * written.
 */
#include "internal/base/timestamp.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

TEST(TimestampTest, WritesUTCWithOnlyNeededFractionDigits) {
  struct Case {
    int64_t unix_nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'765'800'000'000'000'123, "2025-12-15T12:00:00.000000123Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
  };
  // Each row is written and read back, so one table holds both directions to the same text. The -1
  // row fails if the division rounds toward zero.
  for (const Case& c : cases) {
    Timestamp t = Timestamp::FromUnixNanos(c.unix_nanos);
    EXPECT_EQ(t.ToRFC3339(), c.text);
    Result<Timestamp> back = Timestamp::ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, t) << c.text;
  }
  EXPECT_EQ(Timestamp().ToRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Timestamp::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimestampTest, ParsesOffsetsIntoUTC) {
  Result<Timestamp> t = Timestamp::ParseRFC3339("2026-12-15T20:30:00.25+08:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ToRFC3339(), "2026-12-15T12:30:00.25Z");
  // A negative offset is added to reach UTC: 12:30 plus 1:30 is 14:00. The lower-case "t" is
  // accepted on reading but written as "T".
  EXPECT_EQ(Timestamp::ParseRFC3339("2026-12-15t12:30:00-01:30")->ToRFC3339(),
            "2026-12-15T14:00:00Z");
}

// Every text breaks one rule, such as a missing zone, February 29 in a common year or a point
// without digits.
TEST(TimestampTest, RejectsMalformedText) {
  for (const char* text :
       {"", "2026-12-15", "2026-12-15T12:30:00", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-12-15T24:00:00Z", "2026-12-15T12:30:00.Z", "2026-12-15T12:30:00Zjunk",
        "2026-12-15T12:30:00+8:00", "abcd-12-15T12:30:00Z"}) {
    EXPECT_FALSE(Timestamp::ParseRFC3339(text).ok()) << text;
  }
}

TEST(TimestampTest, RejectsOffsetsThatLeaveTheWritableYears) {
  EXPECT_FALSE(Timestamp::ParseRFC3339("0001-01-01T00:00:00+01:00").ok());
  EXPECT_FALSE(Timestamp::ParseRFC3339("9999-12-31T23:59:59-01:00").ok());
  Result<Timestamp> last = Timestamp::ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(Timestamp::ParseRFC3339(last->ToRFC3339())->seconds, last->seconds);
  // The same offset that is refused an hour earlier is accepted here, because the result lands
  // exactly on the first second.
  EXPECT_TRUE(Timestamp::ParseRFC3339("0001-01-01T01:00:00+01:00")->IsZero());
}

}  // namespace
}  // namespace velto::base
