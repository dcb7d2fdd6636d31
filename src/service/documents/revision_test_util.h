// What tests and benchmarks reset of the revision memory (service/documents/revision.h).
#ifndef QEL_SERVICE_DOCUMENTS_REVISION_TEST_UTIL_H_
#define QEL_SERVICE_DOCUMENTS_REVISION_TEST_UTIL_H_

#include "service/documents/revision.h"

namespace qel {

// Drops what is remembered. Defined in service/documents/revision.cpp,
// beside the memory it clears.
void ForgetRevisions();

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_REVISION_TEST_UTIL_H_
