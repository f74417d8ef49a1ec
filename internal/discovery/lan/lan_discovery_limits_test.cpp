#include "internal/discovery/lan/lan_discovery_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;
using Verdict = LANSourceLimiter::Verdict;

const auto kStart = LANSourceLimiter::Clock::time_point{} + 100s;

TEST(LANRateLimiter, AdmitsAHundredPerWindowAndRestartsAfterASecond) {
  LANRateLimiter limiter(kStart);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.Admit(kStart + 10ms)) << i;
  EXPECT_FALSE(limiter.Admit(kStart + 999ms));
  // The window restarts at the first probe a full second after it began...
  EXPECT_TRUE(limiter.Admit(kStart + 1500ms));
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(limiter.Admit(kStart + 1600ms)) << i;
  EXPECT_FALSE(limiter.Admit(kStart + 2400ms));
  // ...so the new window runs from 1.5 s, not from 2 s.
  EXPECT_TRUE(limiter.Admit(kStart + 2500ms));
}

TEST(LANSourceGroup, AddressesByTheirGroupOtherTextByItself) {
  EXPECT_EQ(LANSourceGroup("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(LANSourceGroup("2001:db8:1:2::9"), "2001:db8:1:2::/64");
  EXPECT_EQ(LANSourceGroup("1::2::3"), "1::2::3");
  EXPECT_EQ(LANSourceGroup(""), "");
}

TEST(LANSourceLimiter, OneFloodingSourceLeavesTheOthersTheirShare) {
  LANSourceLimiter limiter;
  std::vector<Verdict> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(limiter.Admit("192.0.2.1", kStart + 1ms * i));
  std::vector<Verdict> expected(10, Verdict::Admitted);
  expected.push_back(Verdict::RefusedFirst);
  expected.resize(50, Verdict::Refused);
  EXPECT_EQ(flood, expected);

  // Others in the same second, the same /64 sharing one share.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(limiter.Admit("192.0.2.2", kStart + 100ms), Verdict::Admitted) << i;
    EXPECT_EQ(limiter.Admit(i % 2 ? "2001:db8::1" : "2001:db8::2", kStart + 100ms),
              Verdict::Admitted)
        << i;
  }
  EXPECT_EQ(limiter.Admit("2001:db8::3", kStart + 100ms), Verdict::RefusedFirst);
  EXPECT_EQ(limiter.Admit("2001:db8:0:1::3", kStart + 100ms), Verdict::Admitted);

  // The flooder's window began at its first datagram; a full second later
  // it has a fresh share, and its next refusal is reported again.
  EXPECT_EQ(limiter.Admit("192.0.2.1", kStart + 999ms), Verdict::Refused);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(limiter.Admit("192.0.2.1", kStart + 1000ms), Verdict::Admitted) << i;
  }
  EXPECT_EQ(limiter.Admit("192.0.2.1", kStart + 1000ms), Verdict::RefusedFirst);
}

std::string Address(size_t i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

TEST(LANSourceLimiter, AFullTableEvictsTheOldestAndStillLimitsNewcomers) {
  LANSourceLimiter limiter;
  const size_t full = LANSourceLimiter::kTrackedSources;
  // Each source of a full table used up its share, the first one earliest.
  for (size_t i = 0; i < full; ++i) {
    for (int n = 0; n < 10; ++n) {
      ASSERT_EQ(limiter.Admit(Address(i), kStart + 1ms * i), Verdict::Admitted) << i;
    }
  }
  ASSERT_EQ(limiter.tracked(), full);

  // A newcomer while every window is still open takes the oldest place and
  // is held to its share like everyone else.
  auto later = kStart + 1ms * full;
  for (int n = 0; n < 10; ++n) EXPECT_EQ(limiter.Admit("192.0.2.9", later), Verdict::Admitted);
  EXPECT_EQ(limiter.Admit("192.0.2.9", later), Verdict::RefusedFirst);
  EXPECT_EQ(limiter.tracked(), full);
  // The evicted oldest source starts over; the others are still refused.
  EXPECT_EQ(limiter.Admit(Address(1), later), Verdict::RefusedFirst);
  EXPECT_EQ(limiter.Admit(Address(0), later), Verdict::Admitted);
  EXPECT_EQ(limiter.tracked(), full);

  // Once their windows ended, a newcomer clears the ended ones out.
  auto nextSecond = later + 1s;
  EXPECT_EQ(limiter.Admit("192.0.2.10", nextSecond), Verdict::Admitted);
  EXPECT_EQ(limiter.tracked(), 1u);
}

TEST(LANDropLog, WritesABoundedNumberOfLines) {
  std::vector<std::string> lines;
  LANDropLog log([&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 1000; ++i) log.Note("dropped " + std::to_string(i));
  ASSERT_EQ(lines.size(), static_cast<size_t>(LANDropLog::kLines) + 1);
  EXPECT_EQ(lines.front(), "dropped 0");
  EXPECT_EQ(lines[LANDropLog::kLines - 1], "dropped 9");
  EXPECT_EQ(lines.back(), "LAN discovery: further dropped probes are not logged");
}

}  // namespace
}  // namespace velto::discovery
