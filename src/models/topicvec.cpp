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

Error ForEachTopicVector(Database& db, bool with_vectors, const TopicVectorFn& fn) {
  const char* sql = with_vectors ? "SELECT term, vector, created_at FROM topic_vectors"
                                 : "SELECT term, '', created_at FROM topic_vectors";
  return db.Query(sql, {}, [&](const DbRow& row) {
    Result<TimeValue> created = row.Time(2);
    if (!created.ok()) return created.error();
    return fn(row.TextView(0), row.BlobView(1), *created);
  });
}

Result<std::vector<TopicVector>> ListTopicVectors(Database& db) {
  std::vector<TopicVector> out;
  Error err = db.Query("SELECT term, vector, model, created_at FROM topic_vectors", {}, [&](const DbRow& row) {
    Result<TimeValue> created = row.Time(3);
    if (!created.ok()) return created.error();
    out.push_back(TopicVector{row.Text(0), row.Blob(1), row.Text(2), *created});
    return Error();
  });
  if (err) return err;
  return out;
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
