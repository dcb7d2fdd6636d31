// What tests read of the table layout (models/schema.h).
#ifndef QEL_MODELS_SCHEMA_TEST_UTIL_H_
#define QEL_MODELS_SCHEMA_TEST_UTIL_H_

#include <span>

#include "models/schema.h"

namespace qel {

// The ten record tables, in migration order: documents, doc_chunks,
// conversations, messages, trash_docs, image_captions, topic_vectors,
// synonym_map, doc_links, monthly_reports.
std::span<const TableSchema> RecordTables();

}  // namespace qel

#endif  // QEL_MODELS_SCHEMA_TEST_UTIL_H_
