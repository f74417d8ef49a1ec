/*
 * Exercises the pair selection on one small report that each test alters: first the transport's
 * choice, then the fallback, then reports with gaps.
 */
#include "internal/rtc/transport/stats.h"

#include <gtest/gtest.h>

namespace velto::rtc {
namespace {

// P1 satisfies the fallback and P2 does not, so the returned pair reveals which path chose it. The
// report has no transports until a test adds them.
StatsReport report() {
  StatsReport r;
  r.candidates["L1"] = {"L1", "host", "192.168.1.2", 50000, "udp"};
  r.candidates["R1"] = {"R1", "srflx", "203.0.113.5", 40000, "udp"};
  r.candidates["L2"] = {"L2", "relay", "198.51.100.1", 3478, "udp"};
  r.candidates["R2"] = {"R2", "prflx", "10.0.0.9", 41000, "udp"};
  r.candidatePairs = {
      {"P1", "L1", "R1", "succeeded", true},
      {"P2", "L2", "R2", "in-progress", false},
  };
  return r;
}

TEST(SelectCandidatePairTest, PrefersTheTransportsSelection) {
  StatsReport r = report();
  // T0 names no pair and is passed over; T1 selects P2 even though it is neither nominated nor
  // succeeded.
  r.transports = {{"T0", ""}, {"T1", "P2"}};
  auto pair = SelectCandidatePair(r);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "relay");
  EXPECT_EQ(pair->local.address, "198.51.100.1");
  EXPECT_EQ(pair->local.port, 3478);
  EXPECT_EQ(pair->remote.type, "prflx");
}

TEST(SelectCandidatePairTest, FallsBackToANominatedSucceededPair) {
  StatsReport r = report();
  // A selection naming a pair the report does not hold counts as none.
  r.transports = {{"T1", "P9"}};
  auto pair = SelectCandidatePair(r);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.id, "L1");
  EXPECT_EQ(pair->remote.id, "R1");
}

TEST(SelectCandidatePairTest, NothingSelectedOrMissingCandidates) {
  StatsReport r = report();
  // With no transports only the fallback can match. Its two conditions are broken one at a time,
  // to show that neither is enough alone.
  r.candidatePairs[0].nominated = false;
  EXPECT_FALSE(SelectCandidatePair(r));
  r.candidatePairs[0].nominated = true;
  r.candidatePairs[0].state = "failed";
  EXPECT_FALSE(SelectCandidatePair(r));
  EXPECT_FALSE(SelectCandidatePair(StatsReport{}));

  r.candidatePairs[0].state = "succeeded";
  // The pair is still found, but its remote id now leads nowhere, so only that side comes back
  // empty.
  r.candidates.erase("R1");
  auto pair = SelectCandidatePair(r);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->remote.type, "");
}

}  // namespace
}  // namespace velto::rtc
