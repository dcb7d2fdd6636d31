// The synonym map: the chat model groups the graph terms (AI tags of
// documents, topics of conversations) into concepts, one canonical key per
// group, and names the concept some terms are an aspect of. Rows live in
// synonym_map, tagged with the model that made them; the topic graph reads
// them to merge topics and draw aspect links.
#ifndef QEL_SERVICE_SEARCH_SYNONYMMAP_H_
#define QEL_SERVICE_SEARCH_SYNONYMMAP_H_

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/timefmt.h"
#include "models/aiconfig.h"
#include "models/synonymmap.h"
#include "service/vault/vault_session.h"

namespace qel {

// Lower-case term key -> the written form last met.
using GraphVocab = std::map<std::string, std::string>;

// Adds the terms of a tags or topics text that keepGraphTerm keeps.
void addGraphTerms(GraphVocab& vocab, std::string_view tags);

// The AI tags of every document (table order), then the topics of every
// conversation (most recently updated first); a later form of a key wins.
// A failed read is an error, never a smaller vocabulary.
Result<GraphVocab> graphVocab(Database& db);

// The model named in the clustering calls: the chat model, except that a
// "deepseek…" model is asked as "deepseek-v4-pro".
std::string synonymCallModel(const AIConfig& cfg);

// The model's answer.
struct SynGroup {
  std::string canonical;
  std::vector<std::string> members;
};
struct SynAspect {
  std::string term, of;
};

// One row per batch key, in batch order: the groups fold their listed batch
// members into a canonical key (an existing concept or a batch key), the
// aspects name the concept an unfolded batch key belongs to.
struct SynonymKeySets {
  std::set<std::string> existing;  // the concepts already mapped
  std::set<std::string> batch;     // the keys of this batch
  std::set<std::string> known;     // both, and the vocabulary's keys
};
std::vector<SynonymMap> assignSynonymGroups(const std::vector<SynGroup>& groups, const std::vector<SynAspect>& aspects,
                                            const SynonymKeySets& keys, const std::vector<std::string>& batch,
                                            const std::string& tag, const TimeValue& at);

// The concepts under `tag` that stand for other terms, once each, ascending.
Result<std::vector<std::string>> existingGroupCanons(Database& db, const std::string& tag);

// `sorted` with `key` inserted in byte order, unchanged when present.
std::vector<std::string> appendUniqueSorted(std::vector<std::string> sorted, const std::string& key);

// Clusters the terms not yet processed by the current model (all of them
// on its first run, or when `full`: then the table is replaced in one
// transaction). Stops at the next batch once ctx ends or the session is no
// longer the current vault; every outcome is logged.
void sweepSynonymMap(const Context& ctx, const VaultSession& session, bool full);

// The boot step (and the sweep after a rebuild, with `force_full`):
// sweepSynonymMap on the job's session.
void SweepSynonymMap(const BootJob& job, bool force_full);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_SYNONYMMAP_H_
