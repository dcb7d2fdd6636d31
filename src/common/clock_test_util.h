// The hand on the wall clock (common/clock.h), for tests and benchmarks.
#ifndef QEL_COMMON_CLOCK_TEST_UTIL_H_
#define QEL_COMMON_CLOCK_TEST_UTIL_H_

#include <cstdint>

namespace qel {

// Tests and benchmarks only: WallClockNs() answers `now_ns` from now on
// (0 restores the real clock). Set while nothing that reads it runs.
void SetWallClockForTest(int64_t now_ns);

}  // namespace qel

#endif  // QEL_COMMON_CLOCK_TEST_UTIL_H_
