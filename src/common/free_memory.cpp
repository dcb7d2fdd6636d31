/*
 * Trims the glibc heap once enough freed memory has piled up, and pins the malloc settings for the
 * process.
 */
#include "common/free_memory.h"

#include <malloc.h>

#include "common/logger.h"

namespace qel {

size_t GiveBackFreeMemory(size_t keep_free, std::string_view who) {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < keep_free) return 0;
  ::malloc_trim(0);
  // The count dates from before the trim; the shift turns bytes into MiB.
  QLOG("%s gave back free memory: %d MiB were free", who, info.fordblks >> 20);
  return info.fordblks;
}

void FixAllocatorThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  ::mallopt(M_ARENA_MAX, kArenaMax);
}

}  // namespace qel
