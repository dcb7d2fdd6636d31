// Topic canonicalisation: variant forms of one topic (an abbreviation, its
// spelled-out form, a translation) folded onto one canonical key, from the
// synonym rows and from close topic vectors; and the two link sources of
// the topic graph that work on documents: "ref" links from the links
// between documents, "semantic" links from similar document embeddings.
//
// Each open vault has a canonicalisation cache (the requested merge
// minimum -> the maps last built for it with the fingerprint of the rows
// they were built from), kept by the vault's owner
// (service/vault/vault_state.h) under a lock of its own, held only to look
// up or store an entry. At most 16 entries, the least recently used going
// first; it goes with the owner when the vault closes.
#ifndef QEL_SERVICE_SEARCH_TOPICCANON_H_
#define QEL_SERVICE_SEARCH_TOPICCANON_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/doclink.h"
#include "models/synonymmap.h"
#include "models/topicvec.h"
#include "service/search/graph.h"
#include "service/vault/vault_session.h"

namespace qel {

using TermMap = std::unordered_map<std::string, std::string>;

// A canonicalisation, shared by every build of one merge setting and never
// changed once made. Either map may be null (finds nothing).
struct TopicCanon {
  // term -> canonical key, for the terms that differ from their key.
  std::shared_ptr<const TermMap> canon;
  // canonical key -> display name, for the keys of groups of two or more.
  std::shared_ptr<const TermMap> display;
  // The merge threshold used; 0 = no vector merging.
  double gate = 0;
};

// The canonicalisation for a requested merge minimum: 0 merges vectors
// with cosine 0.87 or more, a value above 0 is the threshold, a negative
// value (or NaN) merges only through synonym rows. A failed read is logged
// and merges nothing; that result is not cached.
TopicCanon buildTopicCanon(const VaultSession& session, double mergeMin);

// The counts and newest times of the rows a canonicalisation was built
// from, with the requested minimum: "%d:%d:%d:%d:%.4f".
std::string topicCanonFP(int64_t vectors, int64_t newest_vector_ns, int64_t synonyms, int64_t newest_synonym_ns,
                         double mergeMin);

// "ref" links: for each resolved link, the lowest-ranked topics of its two
// documents, counted per pair of different keys.
std::vector<GraphLink> refTopicBridges(const DocTopics& topics, const std::vector<ResolvedLink>& links);

struct SemanticBridges {
  std::vector<GraphLink> links;
  int bridgeDocs = 0;     // documents of the topic lists with a centroid
  double threshold = 0;   // the cosine the links needed
};
// "semantic" links: each document of the topic lists linked to its two
// most similar others (by chunk centroid, `centroids` by document id),
// through the highest-ranked topics of both. `ids`: path -> document id.
SemanticBridges semanticTopicBridges(const DocTopics& topics, const std::unordered_map<std::string, uint64_t>& ids,
                                     const std::map<uint64_t, std::vector<float>>& centroids, double semMin);

// The automatic semantic threshold for n documents with vectors: 0.5 up to
// 15, 0.72 from 205, rising with log2 n between.
double semanticBridgeMinFor(int n);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_TOPICCANON_H_
