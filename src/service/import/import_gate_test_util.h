// What tests read of the import gate (service/import/import_gate.h).
#ifndef QEL_SERVICE_IMPORT_IMPORT_GATE_TEST_UTIL_H_
#define QEL_SERVICE_IMPORT_IMPORT_GATE_TEST_UTIL_H_

#include "service/import/import_gate.h"

namespace qel {

// The number of slots: a quarter of the cores, at least 2 and at most 4.
int ImportSlotLimit();

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_IMPORT_GATE_TEST_UTIL_H_
