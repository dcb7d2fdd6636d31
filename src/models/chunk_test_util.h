// What tests read of the chunk rows (models/chunk.h).
#ifndef QEL_MODELS_CHUNK_TEST_UTIL_H_
#define QEL_MODELS_CHUNK_TEST_UTIL_H_

#include <vector>

#include "models/chunk.h"

namespace qel {

// The chunks of every document, in the table's order; created_at is not
// read.
Result<std::vector<DocChunk>> ListAllChunks(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_CHUNK_TEST_UTIL_H_
