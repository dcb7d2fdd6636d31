// The wall clock the services read, with a hand for tests.
//
//   const int64_t now = WallClockNs();
//
// One clock for every time that is compared with file times or stored as
// a moment (when a save checked a file, the id of a version), so a test
// that moves it moves all of them alike. Ages measured on the steady clock
// (how old a cache is) are not read from here.
#ifndef QEL_COMMON_CLOCK_H_
#define QEL_COMMON_CLOCK_H_

#include <cstdint>

namespace qel {

// Now, in nanoseconds since the Unix epoch: the system clock, or the time a
// test has set.
int64_t WallClockNs();

}  // namespace qel

#endif  // QEL_COMMON_CLOCK_H_
