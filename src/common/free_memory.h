// Giving the allocator's free memory back to the system after bulk work.
#ifndef QEL_COMMON_FREE_MEMORY_H_
#define QEL_COMMON_FREE_MEMORY_H_

#include <cstddef>
#include <string_view>

namespace qel {

// When the allocator holds at least `keep_free` bytes freed but kept (in
// any thread's arena), gives back what it can (malloc_trim) and logs
// "<who> gave back free memory: N MiB were free". Returns the bytes that
// were free, or 0 when it did nothing. Costs a walk of the arenas: call it
// after bulk work, not per request.
size_t GiveBackFreeMemory(size_t keep_free, std::string_view who);

// Fixes the allocator's two thresholds for the whole process, once, at
// start: blocks of 1 MiB and more are mapped on their own (and
// unmapped when freed), and a heap gives back its free top once that
// passes 4 MiB. Left to itself the allocator raises both after each large
// block freed (up to 32 and 64 MiB), and a heap of a thread other than the
// first gives back nothing below them, not even to malloc_trim: a bulk pass
// spread over a few threads then left tens of MiB resident for good.
// The threads also share at most kArenaMax heaps: left to itself the
// allocator gives up to eight per core to the server's many workers, and
// each keeps the freed memory of whatever its threads did last (saves on
// a few connections left hundreds of MiB freed but resident).
inline constexpr int kArenaMax = 4;
void FixAllocatorThresholds();

}  // namespace qel

#endif  // QEL_COMMON_FREE_MEMORY_H_
