// Topic vector records (table "topic_vectors"): one embedding per graph
// term, with the model that made it. Written by the topic-vector sweep.
#ifndef QEL_MODELS_TOPICVEC_H_
#define QEL_MODELS_TOPICVEC_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"

namespace qel {

struct TopicVector {
  static constexpr std::string_view TableName() { return "topic_vectors"; }

  std::string Term;
  std::string Vector;  // little-endian 32-bit floats; never sent in JSON
  std::string Model;
  TimeValue CreatedAt;
};

// Every row's term and vector (no order), one at a time: the bytes are
// valid only during the call. An error of fn stops the read and is returned.
using TopicVectorFn = std::function<Error(std::string_view term, std::string_view vector)>;
Error ForEachTopicVector(Database& db, const TopicVectorFn& fn);

// The number of rows and the newest created_at (Unix nanoseconds, 0 when
// there is no row), read from the created_at index alone.
struct TopicVectorStamp {
  int64_t rows = 0;
  int64_t newest_ns = 0;
};
Result<TopicVectorStamp> ReadTopicVectorStamp(Database& db);

// The terms whose vector was made by exactly `model`.
Result<std::set<std::string>> TopicVectorTerms(Database& db, std::string_view model);
// Inserts the rows; a term that exists gets the new vector, model and
// time. Nothing is run for an empty list.
Error UpsertTopicVectors(Database& db, const std::vector<TopicVector>& rows);

}  // namespace qel

#endif  // QEL_MODELS_TOPICVEC_H_
