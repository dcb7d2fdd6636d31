// The calls to the configured embedding endpoint. Each reads the AI
// configuration afresh.
#ifndef QEL_SERVICE_AI_EMBEDDING_H_
#define QEL_SERVICE_AI_EMBEDDING_H_

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel {

// True when the AI configuration can be read, names an embedding model and
// has credentials for its endpoint.
bool embeddingEnabled();

// Embeds the texts on the configured embedding endpoint: one vector per text,
// in order, in batches of the preset's limit (10 without one). No partial
// result: a failed batch or a reply with another number of vectors fails
// the whole call.
Result<std::vector<std::vector<float>>> EmbedTexts(const Context& ctx, const std::vector<std::string>& texts);

}  // namespace qel

#endif  // QEL_SERVICE_AI_EMBEDDING_H_
