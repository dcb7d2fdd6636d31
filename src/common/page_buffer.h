// Anonymous memory for large arrays that are filled once and then only read
// (the vector cache of the chunk index).
#ifndef QEL_COMMON_PAGE_BUFFER_H_
#define QEL_COMMON_PAGE_BUFFER_H_

#include <cstddef>

namespace qel {

// Room for a fixed number of bytes in pages of their own, advised for
// huge pages when large: filling hundreds of megabytes then costs the
// kernel a few hundred page faults instead of a hundred thousand. Room
// never written costs no memory.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Null when the memory could not be had.
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* map_ = nullptr;
  size_t map_bytes_ = 0;
  void* data_ = nullptr;
};

}  // namespace qel

#endif  // QEL_COMMON_PAGE_BUFFER_H_
