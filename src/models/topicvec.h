// Topic vector records (table "topic_vectors"): one embedding per graph
// term, with the model that made it. Written by the topic-vector sweep.
#ifndef QEL_MODELS_TOPICVEC_H_
#define QEL_MODELS_TOPICVEC_H_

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

// Every row (no order), one at a time: the vector bytes are valid only
// during the call, and are not read (empty) when `with_vectors` is false.
// An error of fn stops the read and is returned.
using TopicVectorFn = std::function<Error(std::string_view term, std::string_view vector, const TimeValue& created_at)>;
Error ForEachTopicVector(Database& db, bool with_vectors, const TopicVectorFn& fn);
// Every row, no order.
Result<std::vector<TopicVector>> ListTopicVectors(Database& db);

// The terms whose vector was made by exactly `model`.
Result<std::set<std::string>> TopicVectorTerms(Database& db, std::string_view model);
// Inserts the rows; a term that exists gets the new vector, model and
// time. Nothing is run for an empty list.
Error UpsertTopicVectors(Database& db, const std::vector<TopicVector>& rows);

}  // namespace qel

#endif  // QEL_MODELS_TOPICVEC_H_
