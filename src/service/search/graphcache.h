// The graph cache: every built topic graph is kept, with its encoded JSON,
// under the four arguments it was asked with, and served again while the
// graph data of the database (GraphDataVersion) is unchanged and the graph
// is younger than 10 minutes. The page's route, the warm-up at vault open
// and the monthly report all come through BuildGraph.
//
// Each open vault has its cache (at most 16 graphs, the least recently used
// going first), kept by the vault's owner (service/vault/vault_state.h)
// under a lock of its own, which is held only to look up or store an
// entry, never while a graph is built: two callers that miss one key both
// build, and the later store wins. It goes with the owner when the vault
// closes, as does the canonicalisation cache.
#ifndef QEL_SERVICE_SEARCH_GRAPHCACHE_H_
#define QEL_SERVICE_SEARCH_GRAPHCACHE_H_

#include <memory>
#include <string>

#include "common/error.h"
#include "service/search/graph.h"
#include "service/vault/vault_session.h"

namespace qel {

// A built graph and its JSON (GraphDataJSON), shared by every caller of
// its key and never changed.
struct BuiltGraph {
  GraphData data;
  std::string json;
};

// The graph of buildGraph(days, maxNodes, semMin, mergeMin), from the
// cache when it is still good. A failed version read builds without the
// cache; a failed build stores nothing.
Result<std::shared_ptr<const BuiltGraph>> BuildGraph(const VaultSession& session, int days, int maxNodes,
                                                     double semMin, double mergeMin);

// The boot step that builds the default graph, so that the first look at
// the graph finds it made.
void WarmGraphCache(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_GRAPHCACHE_H_
