// What tests change and watch of the recent documents (service/documents/recent.h).
#ifndef QEL_SERVICE_DOCUMENTS_RECENT_TEST_UTIL_H_
#define QEL_SERVICE_DOCUMENTS_RECENT_TEST_UTIL_H_

#include <chrono>
#include <functional>

namespace qel {

struct VaultSession;

// Tests only: moves the cache's clock forward; calls `hook` at the start of
// every walk (empty to remove); and whether a background rescan of the
// session's vault runs.
void AdvanceRecentClockForTest(std::chrono::nanoseconds by);
void SetRecentScanHookForTest(std::function<void()> hook);
bool RecentRescanRunningForTest(const VaultSession& session);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_RECENT_TEST_UTIL_H_
