/*
 * Keeps the synonym_map table: lists its rows, finds the keys one model made, and upserts or
 * clears rows. Writes hand UpsertStampedRecords a column list and a function that appends each
 * row's values, so the two must agree in order.
 */
#include "models/synonymmap.h"

#include "models/batch.h"
#include "models/schema.h"

namespace qel {

namespace {

// The function in UpsertSynonymMap appends the first four in this order; created_at stays last
// because UpsertStampedRecords supplies it.
constexpr std::string_view kSynonymUpsertColumns[] = {"term_key", "canonical_key", "aspect_of", "model", "created_at"};

}  // namespace

Result<std::set<std::string>> SynonymProcessedKeys(Database& db, std::string_view model) {
  return KeysMadeWithModel(db, "SELECT term_key, model FROM synonym_map", model);
}

Result<std::vector<SynonymMap>> ListSynonymMap(Database& db) {
  std::vector<SynonymMap> out;
  Error err = db.Query("SELECT term_key, canonical_key, aspect_of, model, created_at FROM synonym_map", {},
                       [&](const DbRow& row) {
                         // A created_at that can't be read ends the listing with its error, and
                         // the rows gathered so far are dropped.
                         Result<TimeValue> created = row.Time(4);
                         if (!created.ok()) return created.error();
                         out.push_back(SynonymMap{row.Text(0), row.Text(1), row.Text(2), row.Text(3), *created});
                         return Error();
                       });
  if (err) return err;
  return out;
}

Error UpsertSynonymMap(Database& db, const std::vector<SynonymMap>& rows) {
  return UpsertStampedRecords(db, kSynonymMapTable, kSynonymUpsertColumns, rows,
                              [](const SynonymMap& r, std::vector<DbArg>& v) {
                                v.emplace_back(r.TermKey);
                                v.emplace_back(r.CanonicalKey);
                                v.emplace_back(r.AspectOf);
                                v.emplace_back(r.Model);
                              });
}

// Without a WHERE the rows of all models go, so SynonymProcessedKeys then finds no key for any
// model.
Error ClearSynonymMap(Database& db) { return db.Exec("DELETE FROM synonym_map").error(); }

}  // namespace qel
