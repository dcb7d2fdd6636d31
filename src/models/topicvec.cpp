#include "models/topicvec.h"

#include "models/batch.h"

namespace qel {

Result<std::set<std::string>> TopicVectorTerms(Database& db, std::string_view model) {
  return KeysMadeWithModel(db, "SELECT term, model FROM topic_vectors", model);
}

Error UpsertTopicVectors(Database& db, const std::vector<TopicVector>& rows) {
  std::vector<DbArg> values;
  values.reserve(rows.size() * 4);
  const TimeValue now = NowLocal();
  for (const TopicVector& r : rows) {
    values.emplace_back(r.Term);
    values.push_back(DbArg::Blob(r.Vector));
    values.emplace_back(r.Model);
    values.emplace_back(IsZeroTime(r.CreatedAt) ? now : r.CreatedAt);
  }
  return ExecBatchedInsert(db, "INSERT INTO topic_vectors (term, vector, model, created_at) VALUES", 4,
                           "ON CONFLICT(term) DO UPDATE SET vector = excluded.vector, model = excluded.model, "
                           "created_at = excluded.created_at",
                           values);
}

}  // namespace qel
