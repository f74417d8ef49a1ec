/*
 * Runs the limiters through short scripts of attempts and checks each answer. Times are offsets
 * from one starting point, so windows end without any sleeping. The steps of a test build on each
 * other: the counts left by earlier calls decide what later ones get.
 */
#include "internal/rendezvous/limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Exactly 60s after the first attempt the window is over, as its end is not part of it.
  EXPECT_TRUE(limiter.Allow("a", start + 60s));
  // The window of "b" from 59s has one attempt used; without Forget the third call below would be
  // refused.
  limiter.Forget("b");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("b", start + 61s));
}

TEST(AttemptLimiterTest, AFullTableRefusesNewcomersUntilWindowsEnd) {
  AttemptLimiter limiter({2, 60s, 3});
  auto start = AttemptLimiter::Clock::now();
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(limiter.Allow(key, start));
  // Making room by forgetting "a" would hand its attempts back.
  EXPECT_FALSE(limiter.Allow("d", start + 1s));
  // A full table does not affect a key it already holds: "a" still has its second attempt.
  EXPECT_TRUE(limiter.Allow("a", start + 1s));
  EXPECT_FALSE(limiter.Allow("a", start + 2s));
  // Once the windows have ended there is room again.
  EXPECT_TRUE(limiter.Allow("d", start + 61s));
  // The call above used one of two attempts, so the first call here succeeds and the second must
  // not.
  EXPECT_FALSE(limiter.Allow("d", start + 61s) && limiter.Allow("d", start + 61s));
}

TEST(SourceKeysTest, IPv6SourcesCountForTheirSlash56AndSlash48) {
  struct Case {
    std::string group;
    std::vector<std::string> keys;
  };
  // 2ff becomes 200 because /56 cuts through the fourth group. For 2001:db8:: the addresses are
  // all equal and just the suffix keeps the three keys apart.
  const Case cases[] = {
      {"192.0.2.1", {"192.0.2.1"}},
      {"2001:db8:1:2ff::/64", {"2001:db8:1:2ff::/64", "2001:db8:1:200::/56", "2001:db8:1::/48"}},
      {"2001:db8::/64", {"2001:db8::/64", "2001:db8::/56", "2001:db8::/48"}},
      {"fe80::%2/64", {"fe80::%2/64"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceKeys(c.group), c.keys) << c.group;
}

TEST(SourceCounterTest, ASubscribersManySlash64sShareTheirNetworksLimits) {
  SourceCounter counter({2, 3, 4});
  // Two per /64; the third /64 of one /56 gets one place before the /56 is full.
  EXPECT_TRUE(counter.Acquire("2001:db8:1:100::/64"));
  EXPECT_TRUE(counter.Acquire("2001:db8:1:100::/64"));
  EXPECT_FALSE(counter.Acquire("2001:db8:1:100::/64"));
  // Would fail if the refused attempt before it had been counted for the /56, which has room for
  // three.
  EXPECT_TRUE(counter.Acquire("2001:db8:1:101::/64"));
  EXPECT_FALSE(counter.Acquire("2001:db8:1:102::/64")) << "the /56 is full";
  EXPECT_TRUE(counter.Acquire("2001:db8:1:200::/64"));
  EXPECT_FALSE(counter.Acquire("2001:db8:1:300::/64")) << "the /48 is full";
  EXPECT_TRUE(counter.Acquire("2001:db8:2::/64")) << "another /48";
  EXPECT_TRUE(counter.Acquire("192.0.2.1"));
  EXPECT_TRUE(counter.Acquire("192.0.2.1"));
  EXPECT_FALSE(counter.Acquire("192.0.2.1"));
  // A place given back is free for the same networks again.
  counter.Release("2001:db8:1:100::/64");
  EXPECT_EQ(counter.Held("2001:db8:1:100::/64"), 1u);
  // The release left the /48 at three of four, so the /64 refused above now gets the last place.
  EXPECT_TRUE(counter.Acquire("2001:db8:1:300::/64"));
}

TEST(SourceRationTest, AttemptsCountForTheSourceAndItsNetworksInTheirWindow) {
  SourceRation ration({2, 3, 4}, 60s, 100);
  auto start = SourceRation::Clock::now();
  EXPECT_TRUE(ration.Allow("2001:db8:1:100::/64", start));
  EXPECT_TRUE(ration.Allow("2001:db8:1:100::/64", start));
  EXPECT_FALSE(ration.Allow("2001:db8:1:100::/64", start));
  EXPECT_TRUE(ration.Allow("2001:db8:1:101::/64", start));
  EXPECT_FALSE(ration.Allow("2001:db8:1:102::/64", start)) << "the /56's window is used up";
  EXPECT_TRUE(ration.Allow("2001:db8:1:200::/64", start));
  EXPECT_FALSE(ration.Allow("2001:db8:1:300::/64", start)) << "the /48's window is used up";
  // A window later the counts of the /48 and its networks have all run out together.
  EXPECT_TRUE(ration.Allow("2001:db8:1:300::/64", start + 60s));
  EXPECT_FALSE(ration.Allow("", start));
}

}  // namespace
}  // namespace velto::rendezvous
