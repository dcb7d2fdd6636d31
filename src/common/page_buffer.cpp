/*
 * Maps private anonymous memory and unmaps it on destruction. The constructor keeps map_ and
 * map_bytes_, which munmap needs, apart from data_, the possibly higher start that callers see. A
 * size of zero or a failed mmap leaves the buffer empty, as a move leaves its source.
 */
#include "common/page_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace qel {

PageBuffer::PageBuffer(size_t bytes) {
  if (bytes == 0) return;
  constexpr size_t kHugePage = size_t{2} << 20;
  // Large buffers start on a huge-page boundary, so that the advice holds
  // for all of them.
  const bool huge = bytes >= kHugePage;
  map_bytes_ = huge ? bytes + kHugePage : bytes;
  void* map = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    map_bytes_ = 0;
    return;
  }
  map_ = map;
  uintptr_t start = reinterpret_cast<uintptr_t>(map);
  if (huge) {
    // Rounds up to the next 2 MiB boundary, 0x201000 becoming 0x400000; the shift stays below the
    // extra 2 MiB mapped above.
    start = (start + kHugePage - 1) & ~(kHugePage - 1);
    (void)madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<void*>(start);
}

PageBuffer::~PageBuffer() {
  if (map_ != nullptr) munmap(map_, map_bytes_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_bytes_(std::exchange(other.map_bytes_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) munmap(map_, map_bytes_);
    map_ = std::exchange(other.map_, nullptr);
    map_bytes_ = std::exchange(other.map_bytes_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

}  // namespace qel
