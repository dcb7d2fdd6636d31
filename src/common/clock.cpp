#include "common/clock.h"

#include <atomic>
#include <chrono>

#include "common/clock_test_util.h"

namespace qel {

namespace {

// Set only by SetWallClockForTest; 0 means the real clock.
std::atomic<int64_t> g_test_now_ns{0};

}  // namespace

int64_t WallClockNs() {
  if (const int64_t set = g_test_now_ns.load(std::memory_order_relaxed)) return set;
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void SetWallClockForTest(int64_t now_ns) { g_test_now_ns.store(now_ns, std::memory_order_relaxed); }

}  // namespace qel
