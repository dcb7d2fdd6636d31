/*
 * Follows the version text from an empty database through one change to each of three inputs, then
 * checks that a closed database gives an error.
 */
#include "models/graph.h"

#include <gtest/gtest.h>

#include "models/document.h"
#include "models/model_test_db.h"

namespace qel {
namespace {

TEST(GraphDataVersionTest, CountsAndNewestTimesOfTheGraphInputs) {
  TestDatabase db;
  EXPECT_EQ(GraphDataVersion(*db).value_or("?"), "d0@|c0@|s0@|v0@");
  Document d;
  d.RelPath = "a.md";
  d.UpdatedAt = ParseTime("2026-03-01T10:00:00Z").value();
  ASSERT_TRUE(UpsertDoc(*db, d).ok());
  ASSERT_TRUE(db->Exec("INSERT INTO conversations (uuid, updated_at) VALUES ('u1', '2026-03-02 00:00:00+00:00'), "
                       "('u2', '2026-03-09 00:00:00+00:00')")
                  .ok());
  // u2 has the newer updated_at, so counting deleted rows would show as "c2" and a later time.
  ASSERT_TRUE(db->Exec("UPDATE conversations SET deleted_at = '2026-03-10 00:00:00+00:00' WHERE uuid = 'u2'").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO synonym_map (term_key, created_at) VALUES ('k', 'T1')").ok());
  const std::string version = GraphDataVersion(*db).value_or("?");
  // topic_vectors stays untouched, hence "v0@".
  EXPECT_EQ(version, "d1@" + FormatDBValue(d.UpdatedAt) + "|c1@2026-03-02 00:00:00+00:00|s1@T1|v0@");
  db->Close();
  EXPECT_FALSE(GraphDataVersion(*db).ok());
}

}  // namespace
}  // namespace qel
