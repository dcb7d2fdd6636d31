#include "models/synonymmap.h"

#include "models/batch.h"

namespace qel {

Result<std::set<std::string>> SynonymProcessedKeys(Database& db, std::string_view model) {
  return KeysMadeWithModel(db, "SELECT term_key, model FROM synonym_map", model);
}

Error UpsertSynonymMap(Database& db, const std::vector<SynonymMap>& rows) {
  std::vector<DbArg> values;
  values.reserve(rows.size() * 5);
  const TimeValue now = NowLocal();
  for (const SynonymMap& r : rows) {
    values.emplace_back(r.TermKey);
    values.emplace_back(r.CanonicalKey);
    values.emplace_back(r.AspectOf);
    values.emplace_back(r.Model);
    values.emplace_back(IsZeroTime(r.CreatedAt) ? now : r.CreatedAt);
  }
  return ExecBatchedInsert(db, "INSERT INTO synonym_map (term_key, canonical_key, aspect_of, model, created_at) VALUES",
                           5,
                           "ON CONFLICT(term_key) DO UPDATE SET canonical_key = excluded.canonical_key, "
                           "aspect_of = excluded.aspect_of, model = excluded.model, created_at = excluded.created_at",
                           values);
}

Error ClearSynonymMap(Database& db) { return db.Exec("DELETE FROM synonym_map").error(); }

}  // namespace qel
