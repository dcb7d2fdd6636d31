// What tests change of the re-embedding (service/search/reembed.h).
#ifndef QEL_SERVICE_SEARCH_REEMBED_TEST_UTIL_H_
#define QEL_SERVICE_SEARCH_REEMBED_TEST_UTIL_H_

#include <functional>

#include "service/vault/vault_session.h"

namespace qel {

// Tests replace the sweep that StartReembedding posts; null restores it.
void SetReembedSweepForTest(std::function<void(const BootJob&)> sweep);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_REEMBED_TEST_UTIL_H_
