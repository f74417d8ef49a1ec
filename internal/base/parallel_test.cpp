/*
 * Runs ParallelFor over combinations of helper and piece counts, zero of either included, then
 * with a piece that throws, and checks the limits of HelpersFor. The jobs touch only atomics or a
 * locked set, as they may run on several threads at once.
 */
#include "internal/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace velto::base {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceOnItsWorkers) {
  for (int helpers : {0, 1, 3}) {
    for (int count : {0, 1, 2, 7, 200}) {
      std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
      std::mutex mu;
      std::set<int> workers;
      ParallelFor(count, helpers, [&](int index, int worker) {
        seen[static_cast<size_t>(index)]++;
        std::lock_guard lock(mu);
        workers.insert(worker);
      });
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << helpers << " " << count << " " << i;
      }
      for (int worker : workers) {
        EXPECT_GE(worker, 0);
        // The caller takes a share, so 2 pieces with 3 helpers allowed use worker 1 at most; with
        // no pieces the set stays empty.
        EXPECT_LE(worker, std::min(helpers, count - 1));
      }
    }
  }
  // A piece that throws, on whichever thread: the caller gets it once every
  // thread has ended.
  for (int thrower : {0, 5, 99}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(ParallelFor(100, 2,
                             [&](int index, int) {
                               ++ran;
                               if (index == thrower) throw std::runtime_error("piece failed");
                             }),
                 std::runtime_error);
    EXPECT_LE(ran.load(), 100);
  }

  // 0 cores count as one; 64 are capped at four, the caller among them.
  EXPECT_EQ(HelpersFor(0), 0);
  EXPECT_EQ(HelpersFor(1), 0);
  EXPECT_EQ(HelpersFor(2), 1);
  EXPECT_EQ(HelpersFor(64), 3);
}

}  // namespace
}  // namespace velto::base
