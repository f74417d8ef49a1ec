#include "internal/net/http/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::net::http {
namespace {

TEST(SourceOf, GroupsByWhatOneMachineHolds) {
  struct Case {
    std::string address;
    std::string group;
    bool loopback;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.4.5.6", "127.4.5.6", true},
      // IPv4 clients of a dual-stack socket.
      {"::ffff:192.0.2.7", "192.0.2.7", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      // Every address of a /64 is one source, whatever its lower half.
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", false},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", false},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64", false},
      {"::1", "::/64", true},
      {"fe80::1234%7", "fe80::%7/64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    PeerSource source = SourceOf(boost::asio::ip::make_address(c.address));
    EXPECT_EQ(source.group, c.group);
    EXPECT_EQ(source.loopback, c.loopback);
  }
}

Admission::Limits Limits(size_t connections, size_t perSource, size_t handlers = 1) {
  return {connections, perSource, handlers};
}

TEST(Admission, PerSourceLimitReplacesTheSourcesOwnSpareConnection) {
  Admission admission(Limits(10, 2));
  admission.Add(1, "a");
  admission.Add(2, "a");
  admission.Add(3, "b");
  // The oldest spare connection of the same source makes room.
  Admission::Decision decision = admission.Consider("a");
  EXPECT_TRUE(decision.admit);
  EXPECT_EQ(decision.evict, 1u);
  // Never one of another source, even a spare one.
  admission.SetSpare(1, false);
  admission.SetSpare(2, false);
  decision = admission.Consider("a");
  EXPECT_FALSE(decision.admit);
  // A request answered makes its connection spare again, now the newest.
  admission.SetSpare(1, true);
  admission.SetSpare(2, true);
  EXPECT_EQ(admission.Consider("a").evict, 1u);
  admission.SetSpare(1, false);
  admission.SetSpare(1, true);
  EXPECT_EQ(admission.Consider("a").evict, 2u);
}

TEST(Admission, TotalLimitTakesFromTheSourceHoldingTheMost) {
  // a: 1, 2, 3; b: 4; the total limit of 4 is reached.
  struct Case {
    std::string name;
    std::string newcomer;
    std::vector<uint64_t> busy;  // connections with a request under way
    bool admit;
    uint64_t evict;
  };
  const Case cases[] = {
      {"new source", "c", {}, true, 1},
      {"smaller source", "b", {}, true, 1},
      {"the largest source itself", "a", {}, false, 0},
      {"only busy connections left in the largest", "c", {1, 2, 3}, true, 4},
      {"smaller source cannot take from an equal one", "b", {1, 2, 3}, false, 0},
      {"every connection busy", "c", {1, 2, 3, 4}, false, 0},
      {"oldest spare one of the largest", "c", {1}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission admission(Limits(4, 4));
    admission.Add(1, "a");
    admission.Add(2, "a");
    admission.Add(3, "a");
    admission.Add(4, "b");
    for (uint64_t id : c.busy) admission.SetSpare(id, false);
    Admission::Decision decision = admission.Consider(c.newcomer);
    EXPECT_EQ(decision.admit, c.admit);
    EXPECT_EQ(decision.evict, c.evict);
  }
}

TEST(Admission, BelowTheLimitsEveryoneIsAdmittedAndRemovalFreesPlaces) {
  Admission admission(Limits(2, 1));
  EXPECT_EQ(admission.Consider("a").evict, 0u);
  admission.Add(1, "a");
  EXPECT_TRUE(admission.Consider("b").admit);
  EXPECT_EQ(admission.Consider("b").evict, 0u);
  admission.Add(2, "b");
  admission.SetSpare(1, false);
  admission.SetSpare(2, false);
  EXPECT_FALSE(admission.Consider("c").admit);
  admission.Remove(1);
  EXPECT_EQ(admission.Connections(), 1u);
  Admission::Decision decision = admission.Consider("c");
  EXPECT_TRUE(decision.admit);
  EXPECT_EQ(decision.evict, 0u);
}

// A thousand connections of two sources, one coming twice as often, end up
// sharing the places equally.
TEST(Admission, AFloodSettlesIntoEqualShares) {
  Admission admission(Limits(8, 8));
  uint64_t next = 1;
  for (int i = 0; i < 1000; ++i) {
    std::string group = i % 3 == 0 ? "a" : "b";
    Admission::Decision decision = admission.Consider(group);
    if (!decision.admit) continue;
    if (decision.evict != 0) admission.Remove(decision.evict);
    admission.Add(next++, group);
  }
  EXPECT_EQ(admission.Connections(), 8u);
  // Equal: neither can take a place from the other.
  EXPECT_FALSE(admission.Consider("a").admit);
  EXPECT_FALSE(admission.Consider("b").admit);
  // A third source still gets in.
  Admission::Decision decision = admission.Consider("c");
  EXPECT_TRUE(decision.admit);
  EXPECT_NE(decision.evict, 0u);
}

TEST(Admission, HandlerPlacesGoFirstToSourcesWithFewestRunning) {
  Admission admission(Limits(10, 10, 2));
  for (uint64_t id : {1, 2, 3, 4}) admission.Add(id, "a");
  admission.Add(5, "b");
  admission.Add(6, "c");
  EXPECT_TRUE(admission.RequestHandler(1));
  EXPECT_TRUE(admission.RequestHandler(2));
  EXPECT_FALSE(admission.RequestHandler(3));
  EXPECT_FALSE(admission.RequestHandler(4));
  EXPECT_FALSE(admission.RequestHandler(5));
  EXPECT_FALSE(admission.RequestHandler(6));
  EXPECT_EQ(admission.HandlersRunning(), 2u);
  EXPECT_EQ(admission.Waiting(), 4u);

  // a runs one still, b none: b's request goes first though a's waited
  // longer; then c's, as a still runs one.
  EXPECT_EQ(admission.HandlerDone("a"), std::optional<uint64_t>(5));
  EXPECT_EQ(admission.HandlerDone("b"), std::optional<uint64_t>(6));
  // Among equals the one that waited longest.
  EXPECT_EQ(admission.HandlerDone("a"), std::optional<uint64_t>(3));
  // A request whose connection went away or that gave up waiting leaves
  // the queue.
  admission.Remove(4);
  EXPECT_EQ(admission.HandlerDone("c"), std::nullopt);
  EXPECT_EQ(admission.HandlersRunning(), 1u);
  EXPECT_TRUE(admission.RequestHandler(1));
  EXPECT_FALSE(admission.RequestHandler(2));
  admission.StopWaiting(2);
  EXPECT_EQ(admission.Waiting(), 0u);
  EXPECT_EQ(admission.HandlerDone("a"), std::nullopt);
}

TEST(Admission, AHandlerKeepsItsPlaceAfterItsConnectionCloses) {
  Admission admission(Limits(10, 10, 1));
  admission.Add(1, "a");
  admission.Add(2, "b");
  EXPECT_TRUE(admission.RequestHandler(1));
  admission.Remove(1);
  // The thread still runs: the place is not free until it ends.
  EXPECT_FALSE(admission.RequestHandler(2));
  EXPECT_EQ(admission.HandlersRunning(), 1u);
  EXPECT_EQ(admission.HandlerDone("a"), std::optional<uint64_t>(2));
  EXPECT_EQ(admission.HandlerDone("b"), std::nullopt);
  EXPECT_EQ(admission.HandlersRunning(), 0u);
}

}  // namespace
}  // namespace velto::net::http
