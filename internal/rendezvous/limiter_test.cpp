#include "internal/rendezvous/limiter.h"

#include <gtest/gtest.h>

namespace velto::rendezvous {
namespace {

using namespace std::chrono_literals;

TEST(AttemptLimiterTest, EachKeyGetsItsAttemptsPerWindow) {
  AttemptLimiter limiter({3, 60s, 100});
  auto start = AttemptLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("a", start + 1s * i));
  EXPECT_FALSE(limiter.Allow("a", start + 59s));
  EXPECT_FALSE(limiter.Allow("a", start + 59s)) << "refused attempts do not move the window";
  EXPECT_TRUE(limiter.Allow("b", start + 59s));
  EXPECT_TRUE(limiter.Allow("a", start + 60s));
  limiter.Forget("b");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("b", start + 61s));
}

TEST(AttemptLimiterTest, AFullTableRefusesNewcomersUntilWindowsEnd) {
  AttemptLimiter limiter({2, 60s, 3});
  auto start = AttemptLimiter::Clock::now();
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(limiter.Allow(key, start));
  // Making room by forgetting "a" would hand its attempts back.
  EXPECT_FALSE(limiter.Allow("d", start + 1s));
  EXPECT_TRUE(limiter.Allow("a", start + 1s));
  EXPECT_FALSE(limiter.Allow("a", start + 2s));
  // Once the windows have ended there is room again.
  EXPECT_TRUE(limiter.Allow("d", start + 61s));
  EXPECT_FALSE(limiter.Allow("d", start + 61s) && limiter.Allow("d", start + 61s));
}

}  // namespace
}  // namespace velto::rendezvous
