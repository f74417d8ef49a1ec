/*
 * Checks that errors are recognised by identity through wraps and joins, that empty errors vanish
 * when wrapped or joined, and that details and quoted text come out as expected.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

TEST(ErrorTest, EmptyErrorIsFalseAndHasNoMessage) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Errorf("context: %w", none)) << "wrapping nothing stays nothing";
}

TEST(ErrorTest, WrapKeepsCauseReachableByIdentity) {
  const Error busy = Error::New("busy");
  // Has the same text as busy but its own node, so a comparison by message would wrongly match it.
  const Error lookalike = Error::New("busy");
  Error wrapped = Errorf("accept offer: %w", Wrap("session", busy));
  EXPECT_EQ(wrapped.Message(), "accept offer: session: busy");
  EXPECT_TRUE(wrapped.Is(busy));
  EXPECT_FALSE(wrapped.Is(lookalike)) << "identity, not text";
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), busy);
}

TEST(ErrorTest, FormatWithoutPlaceholderStillWraps) {
  const Error cause = Error::New("cause");
  Error err = Errorf("something failed", cause);
  EXPECT_EQ(err.Message(), "something failed");
  EXPECT_TRUE(err.Is(cause));
}

TEST(ErrorTest, JoinOnePerLineSkippingEmpty) {
  const Error a = Error::New("first");
  const Error b = Error::New("second");
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Join({Error(), a}), a) << "a single error is returned as itself";
  Error joined = Join({a, Error(), b});
  EXPECT_EQ(joined.Message(), "first\nsecond");
  EXPECT_TRUE(joined.Is(a));
  // The search goes from the wrap to its cause, then into the parts of the join, where b is the
  // second.
  EXPECT_TRUE(Wrap("close", joined).Is(b));
}

struct HTTPStatus {
  int status;
};

TEST(ErrorTest, DetailIsFoundThroughWrapsAndJoins) {
  Error rejected = Error::WithDetail("pin rejected", HTTPStatus{403});
  // The detail sits two levels down: Find passes the join and its plain first part, then reaches
  // it through the cause of the second.
  Error err = Join({Error::New("other"), Wrap("connect", rejected)});
  ASSERT_NE(err.Find<HTTPStatus>(), nullptr);
  EXPECT_EQ(err.Find<HTTPStatus>()->status, 403);
  EXPECT_EQ(Error::New("plain").Find<HTTPStatus>(), nullptr);
}

TEST(ErrorTest, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("设备"), "\"设备\"");
}

}  // namespace
}  // namespace velto::base
