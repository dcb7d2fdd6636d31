/*
 * Tests the synonym and topic vector upserts against a test database, along with the batched
 * insert. The first test covers replacement by key, matching by model and empty lists; the second
 * checks that a failure in a late statement also undoes the earlier ones.
 */
#include "models/synonymmap.h"

#include <gtest/gtest.h>

#include "models/batch.h"
#include "models/model_test_db.h"
#include "models/topicvec.h"

namespace qel {
namespace {

TEST(SynonymMapTest, UpsertsReplaceByKeyAcrossBatchesAndEmptyListsRunNothing) {
  TestDatabase db;
  std::vector<SynonymMap> rows;
  for (int i = 0; i < 7000; ++i) {  // 35,000 values: more than one statement
    // Odd i gets "m1", which makes 3500 of the 7000 rows.
    rows.push_back({"t" + std::to_string(i), "c" + std::to_string(i % 10), "", i % 2 ? "m1" : "m2", {}});
  }
  ASSERT_TRUE(UpsertSynonymMap(*db, rows).ok());
  EXPECT_EQ(SynonymProcessedKeys(*db, "m1").value().size(), 3500u);
  // t0 has an even number and so began as "m2"; replacing its row moves it to "m1", giving 3501.
  ASSERT_TRUE(UpsertSynonymMap(*db, {{"t0", "other", "x", "m1", {}}}).ok());
  EXPECT_EQ(SynonymProcessedKeys(*db, "m1").value().size(), 3501u);
  EXPECT_TRUE(SynonymProcessedKeys(*db, "M1").value().empty());
  ASSERT_TRUE(ClearSynonymMap(*db).ok());
  EXPECT_TRUE(SynonymProcessedKeys(*db, "m1").value().empty());

  ASSERT_TRUE(UpsertTopicVectors(*db, {{"go", "\x01\x02", "e1", {}}, {"rust", "", "e2", {}}}).ok());
  ASSERT_TRUE(UpsertTopicVectors(*db, {{"rust", "\x03", "e1", {}}}).ok());
  EXPECT_EQ(TopicVectorTerms(*db, "e1").value(), (std::set<std::string>{"go", "rust"}));

  db->Close();  // no statement may run for an empty list
  EXPECT_TRUE(UpsertSynonymMap(*db, {}).ok());
  EXPECT_TRUE(UpsertTopicVectors(*db, {}).ok());
  // A non-empty list does fail on the closed database, which proves that the two successes above
  // ran no statement.
  EXPECT_FALSE(UpsertTopicVectors(*db, {{"x", "", "", {}}}).ok());
}

TEST(SynonymMapTest, ABatchedInsertIsAllOrNothing) {
  TestDatabase db;
  std::vector<DbArg> values;
  // Ten values, "0" to "8" and then "0" again: at three a statement, the repeat lands alone in the
  // fourth.
  for (int i = 0; i < 10; ++i) values.emplace_back(i < 9 ? std::to_string(i) : std::string("0"));
  Error err = ExecBatchedInsert(*db, "INSERT INTO topic_vectors (term) VALUES", 1, "", values, 3);
  EXPECT_FALSE(err.ok());  // the last statement repeats a key
  EXPECT_TRUE(TopicVectorTerms(*db, "").value().empty());
  values.pop_back();
  ASSERT_TRUE(ExecBatchedInsert(*db, "INSERT INTO topic_vectors (term) VALUES", 1, "", values, 3).ok());
  EXPECT_EQ(TopicVectorTerms(*db, "").value().size(), 9u);
}

}  // namespace
}  // namespace qel
