// Synonym records (table "synonym_map"): one row per term key naming its
// canonical key (several terms share one) and, optionally, the key it is an
// aspect of. Written by the synonym sweep of the knowledge graph.
#ifndef QEL_MODELS_SYNONYMMAP_H_
#define QEL_MODELS_SYNONYMMAP_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"

namespace qel {

struct SynonymMap {
  static constexpr std::string_view TableName() { return "synonym_map"; }

  std::string TermKey;       // JSON "term"
  std::string CanonicalKey;  // JSON "canonical"
  std::string AspectOf;
  std::string Model;
  TimeValue CreatedAt;
};

// Every row, no order.
Result<std::vector<SynonymMap>> ListSynonymMap(Database& db);
// The term keys whose row was made by exactly `model`.
Result<std::set<std::string>> SynonymProcessedKeys(Database& db, std::string_view model);
// Inserts the rows; a term key that exists gets the new canonical key,
// aspect, model and time. Nothing is run for an empty list.
Error UpsertSynonymMap(Database& db, const std::vector<SynonymMap>& rows);
Error ClearSynonymMap(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_SYNONYMMAP_H_
