// What tests read of the link rows (models/doclink.h).
#ifndef QEL_MODELS_DOCLINK_TEST_UTIL_H_
#define QEL_MODELS_DOCLINK_TEST_UTIL_H_

#include <vector>

#include "models/doclink.h"

namespace qel {

// Every unresolved row.
Result<std::vector<DocLink>> ListDanglingLinks(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_DOCLINK_TEST_UTIL_H_
