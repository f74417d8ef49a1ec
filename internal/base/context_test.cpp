/*
 * Checks how contexts end: cancelling runs from parent to child and not back up, the first reason
 * for ending is kept, and a child takes its parent's deadline when that is earlier. The tests call
 * the cancel functions they receive even when the context has already ended, since cancelling is
 * also what detaches a child from its parent. The waits of 5s and 10s are upper limits, not
 * delays.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace velto::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context background;
  EXPECT_FALSE(background.IsDone());
  EXPECT_FALSE(background.Err());
  EXPECT_FALSE(background.WaitFor(1ms));
  EXPECT_FALSE(background.Deadline());
}

TEST(ContextTest, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle of the chain tests both directions at once: the grandchild below must
  // end and the parent above must stay live.
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.WaitFor(5s));
  EXPECT_EQ(grandchild.Err(), ContextCanceled());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  EXPECT_FALSE(parent.IsDone());

  cancel_child();  // a second call is harmless
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err(), ContextCanceled());
  cancel_child();
}

TEST(ContextTest, DeadlineExpiresWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err(), ContextDeadlineExceeded());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx.Err(), ContextDeadlineExceeded()) << "the first reason stays";
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, std::chrono::hours(1));
  // Equal time points show that the child took over the parent's deadline itself; its own would
  // lie about an hour later.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  // The parent's expiry must reach the child as a deadline error, not as ContextCanceled.
  EXPECT_EQ(child.Err(), ContextDeadlineExceeded());
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, PastDeadlineIsDoneImmediately) {
  auto [ctx, cancel] = WithDeadline(Context(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err(), ContextDeadlineExceeded());
  cancel();
}

TEST(ContextTest, CancelledChildrenDoNotAccumulateInParent) {
  // A long-lived parent (the run context) sees many short-lived children;
  // each cancel must detach the child, or the parent would keep them all.
  auto [parent, cancel_parent] = WithCancel(Context());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    auto [timed, cancel_timed] = WithTimeout(child, std::chrono::hours(1));
    cancel_timed();
    cancel_child();
  }
  EXPECT_EQ(parent.Done().SubscriberCount(), 0u);

  auto [live, cancel_live] = WithCancel(parent);
  // The lambda refers to live, so the join has to come before live leaves scope. The cancel may
  // land before or after the thread starts waiting, and Wait must return in both cases.
  std::thread waiter([&live = live] { live.Wait(); });
  cancel_parent();
  waiter.join();
  EXPECT_EQ(live.Err(), ContextCanceled());
  cancel_live();
}

}  // namespace
}  // namespace velto::base
