// What tests read of the import gate (service/import/import_gate.h).
#ifndef QEL_SERVICE_IMPORT_IMPORT_GATE_TEST_UTIL_H_
#define QEL_SERVICE_IMPORT_IMPORT_GATE_TEST_UTIL_H_

#include <chrono>

#include "service/import/import_gate.h"

namespace qel {

// The number of slots: a quarter of the cores, at least 2 and at most 4.
int ImportSlotLimit();

// For tests: the number of slots and the wait for one while it lives (the
// slots held when it is made or ends are not touched).
class ScopedImportSlotLimit {
 public:
  ScopedImportSlotLimit(int limit, std::chrono::milliseconds wait);
  ~ScopedImportSlotLimit();
  ScopedImportSlotLimit(const ScopedImportSlotLimit&) = delete;
  ScopedImportSlotLimit& operator=(const ScopedImportSlotLimit&) = delete;

 private:
  int old_limit_;
  std::chrono::milliseconds old_wait_;
};

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_IMPORT_GATE_TEST_UTIL_H_
