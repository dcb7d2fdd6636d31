// What tests write through the file seam (common/fileio.h).
#ifndef QEL_COMMON_FILEIO_TEST_UTIL_H_
#define QEL_COMMON_FILEIO_TEST_UTIL_H_

#include <string>

#include "common/fileio.h"

namespace qel {

// WriteFileAtomic of the content `produce` makes, written as it is made
// (a large file needs no copy of itself in memory). On a failure the
// target is untouched.
Error WriteFileAtomicFrom(const std::string& path, const ContentProducer& produce, mode_t mode = 0644);

}  // namespace qel

#endif  // QEL_COMMON_FILEIO_TEST_UTIL_H_
