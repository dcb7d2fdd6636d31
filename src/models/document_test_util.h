// What tests read of the document rows (models/document.h).
#ifndef QEL_MODELS_DOCUMENT_TEST_UTIL_H_
#define QEL_MODELS_DOCUMENT_TEST_UTIL_H_

#include <vector>

#include "models/document.h"

namespace qel {

// updated_at >= since, newest updated_at first, then higher id first.
Result<std::vector<Document>> ListDocsSince(Database& db, const TimeValue& since);

}  // namespace qel

#endif  // QEL_MODELS_DOCUMENT_TEST_UTIL_H_
