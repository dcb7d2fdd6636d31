// What tests change of the reconciliation (service/documents/reconcile.h).
#ifndef QEL_SERVICE_DOCUMENTS_RECONCILE_TEST_UTIL_H_
#define QEL_SERVICE_DOCUMENTS_RECONCILE_TEST_UTIL_H_

#include <chrono>
#include <cstddef>
#include <functional>

namespace qel {

// Tests: from how many orphans and new files on a reconciliation writes
// with the bulk settings of the full-text table (1000; 0 restores it).
void SetBulkIndexThresholdForTest(size_t files);
// The longest transaction of the new files' indexing (0: the default), and
// what runs after each document it writes, inside the transaction (none
// when empty).
void SetFillCommitsForTest(std::chrono::milliseconds every, std::function<void()> after_document);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_RECONCILE_TEST_UTIL_H_
