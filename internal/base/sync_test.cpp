/*
 * Uses real threads to check that waiters wake, that callbacks and operations run once, and that a
 * wait group blocks until its work is done. The sleeps only make overlaps likelier; the checks
 * hold in whichever order the threads run.
 */
#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velto::base {
namespace {

using namespace std::chrono_literals;

TEST(DoneSignalTest, ClosesOnceAndWakesWaiters) {
  DoneSignal signal;
  EXPECT_FALSE(signal.WaitFor(1ms));
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // A thread that gets here after Close returns at once, so it does not matter how many are
      // already waiting.
      signal.Wait();
      ++woken;
    });
  }
  EXPECT_TRUE(signal.Close());
  EXPECT_FALSE(signal.Close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(signal.IsClosed());
  EXPECT_TRUE(signal.WaitFor(0ms));
}

TEST(DoneSignalTest, SubscribersRunOnceAndCanBeDropped) {
  DoneSignal signal;
  int a = 0, b = 0;
  signal.Subscribe([&] { ++a; });
  uint64_t dropped = signal.Subscribe([&] { ++b; });
  signal.Unsubscribe(dropped);
  signal.Close();
  signal.Close();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  EXPECT_EQ(signal.Subscribe([&] { ++late; }), 0u) << "runs at once when already closed";
  EXPECT_EQ(late, 1);
}

TEST(CloseOnceTest, RunsOnceAndRepeatsTheFirstResult) {
  CloseOnce once;
  std::atomic<int> runs = 0;
  const Error failure = Error::New("release failed");
  std::vector<std::thread> callers;
  // Each thread writes only its own slot and the vector is not resized, so no lock is needed; the
  // reads come after the joins.
  std::vector<Error> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      results[i] = once.Do([&] {
        ++runs;
        std::this_thread::sleep_for(5ms);
        return failure;
      });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  for (const Error& r : results) EXPECT_EQ(r, failure) << "every caller sees the finished result";
  EXPECT_TRUE(once.Done());
}

TEST(WaitGroupTest, WaitReturnsWhenAllWorkIsDone) {
  WaitGroup group;
  std::atomic<int> finished = 0;
  std::vector<std::thread> workers;
  // Counted before the threads start: if they added themselves, Wait could run first, see zero and
  // return too early.
  group.Add(3);
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      ++finished;
      // finished is raised before Done, so it is 3 by the time Wait returns.
      group.Done();
    });
  }
  group.Wait();
  EXPECT_EQ(finished, 3);
  for (auto& t : workers) t.join();
  group.Wait();  // zero count: returns at once
}

}  // namespace
}  // namespace velto::base
