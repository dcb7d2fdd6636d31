#include "models/topicvec.h"

#include "models/batch.h"
#include "models/schema.h"

namespace qel {

namespace {

constexpr std::string_view kTopicVectorUpsertColumns[] = {"term", "vector", "model", "created_at"};

}  // namespace

Result<std::set<std::string>> TopicVectorTerms(Database& db, std::string_view model) {
  return KeysMadeWithModel(db, "SELECT term, model FROM topic_vectors", model);
}

Error UpsertTopicVectors(Database& db, const std::vector<TopicVector>& rows) {
  return UpsertStampedRecords(db, kTopicVectorsTable, kTopicVectorUpsertColumns, rows,
                              [](const TopicVector& r, std::vector<DbArg>& v) {
                                v.emplace_back(r.Term);
                                v.push_back(DbArg::Blob(r.Vector));
                                v.emplace_back(r.Model);
                              });
}

}  // namespace qel
