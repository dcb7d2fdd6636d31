#include "common/keyed_mutex.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(KeyedMutexesTest, OneMutexPerKeyForAsLongAsItIsHeld) {
  KeyedMutexes locks;
  std::shared_ptr<std::mutex> a = locks.Get("a");
  EXPECT_EQ(locks.Get("a"), a);
  EXPECT_NE(locks.Get("b"), a);
  // Many keys used and let go: the table is pruned, the held one stays.
  for (int i = 0; i < 2000; ++i) locks.Get("k" + std::to_string(i));
  EXPECT_EQ(locks.Get("a"), a);
  std::lock_guard<std::mutex> hold(*a);
  EXPECT_TRUE(locks.Get("b")->try_lock());
  EXPECT_FALSE(locks.Get("a")->try_lock());
}

}  // namespace
}  // namespace qel
