// Topic vectors: one embedding per graph term (an AI tag of a document or a
// topic of a conversation that keepGraphTerm keeps), stored in
// topic_vectors. They let the canonicalisation merge close terms and the
// topic graph link close node topics ("concept" links).
#ifndef QEL_SERVICE_SEARCH_TOPICVECTORS_H_
#define QEL_SERVICE_SEARCH_TOPICVECTORS_H_

#include <string>
#include <vector>

#include "common/context.h"
#include "service/search/graph.h"
#include "service/vault/vault_session.h"

namespace qel {

// Embeds the graph terms that have no vector of the configured embedding
// model yet, 50 a request under 30 seconds each, and stores them. Ends
// quietly when embeddings are off, nothing is new or the configuration
// does not load; a failed batch or store ends it after its log line, the
// batches stored before it kept.
void sweepTopicVectors(const Context& ctx, const VaultSession& session);

// "concept" links between node topics whose vectors have a cosine of 0.6
// or more, each topic keeping its two closest; `keys` in rank order. No
// vectors, or fewer than two keys with one, give none.
std::vector<GraphLink> conceptTopicEdges(const VaultSession& session, const std::vector<std::string>& keys);

// The boot step: sweepTopicVectors on the pipeline's session.
void SweepTopicVectors(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_TOPICVECTORS_H_
