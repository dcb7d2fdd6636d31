/*
 * Tests the context tree: cancellation, deadlines and values pass from a parent to its children
 * and not back up. The tests build chains from Background, end one link and check which others are
 * done, with time bounds that show a sleeper returned early. The last test measures allocated
 * memory to show that a parent drops its references to children that are gone.
 */
#include "common/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's run-time (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  Context root = Context::Background();
  auto [parent, cancel_parent] = Context::WithCancel(root);
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_FALSE(child.Done());
  cancel_child();
  EXPECT_TRUE(IsError(child.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  auto [child2, cancel2] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_FALSE(root.Done());
  // A child of a cancelled parent starts cancelled.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  // Both are already cancelled; a repeated cancel stops at the flag and does nothing.
  cancel2();
  cancel_late();
}

TEST(ContextTest, ValuesAreFoundUpTheChainAndEndWithTheParent) {
  // The address is the key, not the number stored there, so two zeros are two keys.
  static const int key_a = 0, key_b = 0;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context with_a = Context::WithValue(parent, &key_a, std::make_shared<int>(1));
  Context with_b = Context::WithValue(with_a, &key_b, std::make_shared<int>(2));
  Context shadow = Context::WithValue(with_b, &key_a, std::make_shared<int>(3));
  auto [timed, cancel_timed] = Context::WithTimeout(shadow, 1h);
  EXPECT_EQ(*std::static_pointer_cast<int>(timed.Value(&key_a)), 3);
  EXPECT_EQ(*std::static_pointer_cast<int>(timed.Value(&key_b)), 2);
  EXPECT_EQ(*std::static_pointer_cast<int>(with_b.Value(&key_a)), 1);
  EXPECT_EQ(parent.Value(&key_a), nullptr);
  cancel();
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(with_a.Done());
  cancel_timed();
}

TEST(ContextTest, DeadlineEndsTheContextAndSleep) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(ctx.Err().ok());
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(5s));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  EXPECT_TRUE(IsError(ctx.Err(), ErrDeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  // The child starts with its parent's deadline, and now + 1 h is later, so it does not replace
  // it.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  cancel_child();
  cancel();
}

TEST(ContextTest, CancelWakesASleeper) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  // Cancel notifies the condition variable; a missed wake-up costs about one 50 ms step, as the
  // loop then checks the flag again.
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  t.join();
  // With no time to wait, the loop is skipped and the result is just whether the context is live.
  EXPECT_TRUE(ctx.SleepFor(0ms) == false);
}

// The bytes this process holds from the allocator.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(ContextTest, ChildrenThatAreGoneAreNotKeptByALongLivedParent) {
  // The server's context outlives the contexts of all the requests made
  // under it: each request's context must not stay behind in it.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // Each child is gone before the next is made; this first round lets the list and the allocator
  // settle before the measurement.
  for (int i = 0; i < 1000; ++i) Context::WithCancel(parent);
  const size_t before = AllocatedBytes();
  for (int i = 0; i < 100000; ++i) Context::WithTimeout(parent, 1h);
  const size_t after = AllocatedBytes();
  // 1 MiB over 100,000 children is about 10 bytes each, less than one weak reference takes on a
  // 64-bit platform.
  EXPECT_LT(after, before + (size_t{1} << 20)) << (after - before) << " bytes kept for 100,000 gone children";
  // The live ones are still reached.
  auto [live, cancel_live] = Context::WithCancel(parent);
  cancel();
  EXPECT_TRUE(live.Done());
  cancel_live();
}

}  // namespace
}  // namespace qel
