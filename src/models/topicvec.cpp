/*
 * Stores and reads the vectors in topic_vectors. Reads either stream the rows to a callback,
 * collect the terms of one model, or reduce the table to a count and a newest time; writes go
 * through UpsertStampedRecords.
 */
#include "models/topicvec.h"

#include <algorithm>

#include "models/batch.h"
#include "models/schema.h"

namespace qel {

namespace {

// UpsertTopicVectors appends term, vector and model in this order and leaves created_at, the last,
// to UpsertStampedRecords.
constexpr std::string_view kTopicVectorUpsertColumns[] = {"term", "vector", "model", "created_at"};

}  // namespace

Result<std::set<std::string>> TopicVectorTerms(Database& db, std::string_view model) {
  return KeysMadeWithModel(db, "SELECT term, model FROM topic_vectors", model);
}

Error ForEachTopicVector(Database& db, const TopicVectorFn& fn) {
  return db.Query("SELECT term, vector FROM topic_vectors", {},
                  [&](const DbRow& row) { return fn(row.TextView(0), row.BlobView(1)); });
}

Result<TopicVectorStamp> ReadTopicVectorStamp(Database& db) {
  TopicVectorStamp stamp;
  // INDEXED BY makes SQLite fail the statement when it can't use this index, instead of quietly
  // scanning the table with its vectors.
  Error err = db.Query("SELECT created_at FROM topic_vectors INDEXED BY idx_topic_vectors_created_at", {},
                       [&](const DbRow& row) {
                         Result<TimeValue> at = row.Time(0);
                         if (!at.ok()) return at.error();
                         ++stamp.rows;
                         // The rows come in no promised order, hence the running maximum: times 5,
                         // 9 and 7 give rows 3 and newest_ns 9.
                         stamp.newest_ns = std::max(stamp.newest_ns, UnixNano(*at));
                         return Error();
                       });
  if (err) return err;
  return stamp;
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
