// The data version of the knowledge graph: a text that changes whenever
// the documents, live conversations, synonyms or topic vectors the graph is
// built from change. Equal versions mean unchanged inputs; the graph cache
// is keyed by it.
#ifndef QEL_MODELS_GRAPH_H_
#define QEL_MODELS_GRAPH_H_

#include <string>

#include "common/error.h"
#include "models/db.h"

namespace qel {

// "d%d@%s|c%d@%s|s%d@%s|v%d@%s": the row count and newest stored time of
// documents (updated_at), live conversations (updated_at), synonym_map and
// topic_vectors (created_at), from one query; "d0@|c0@|s0@|v0@" for an
// empty database. An error gives no version.
Result<std::string> GraphDataVersion(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_GRAPH_H_
