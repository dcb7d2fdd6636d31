#include "models/chunk.h"

#include <gtest/gtest.h>

#include "models/document.h"
#include "models/model_test_db.h"

namespace qel {
namespace {

TEST(ChunkTest, ReplaceRenumbersAndKeepsTheOldChunksOnFailure) {
  TestDatabase db;
  DocChunk a;
  a.Seq = 7;
  a.Text = "first";
  a.Vector = std::string("\x00\x00\x80\x3f", 4);
  DocChunk b = a;
  b.Seq = 3;
  b.Text = "second";
  ASSERT_TRUE(ReplaceDocChunks(*db, 5, {a, b}).ok());
  ASSERT_TRUE(ReplaceDocChunks(*db, 6, {a}).ok());
  Result<std::vector<DocChunk>> chunks = ListChunksByDoc(*db, 5);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].Seq, 0);
  EXPECT_EQ((*chunks)[0].Text, "first");
  EXPECT_EQ((*chunks)[0].Vector, a.Vector);
  EXPECT_EQ((*chunks)[1].Seq, 1);
  EXPECT_EQ((*chunks)[1].DocID, 5u);
  EXPECT_EQ(ListAllChunks(*db).value().size(), 3u);

  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON doc_chunks WHEN NEW.text = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  DocChunk bad = a;
  bad.Text = "bad";
  EXPECT_FALSE(ReplaceDocChunks(*db, 5, {a, bad}).ok());
  EXPECT_EQ(ListChunksByDoc(*db, 5).value().size(), 2u);
  ASSERT_TRUE(DeleteChunksByDoc(*db, 5).ok());
  EXPECT_TRUE(ListChunksByDoc(*db, 5).value().empty());
}

TEST(ChunkTest, VectorHashesAndTheClosedDatabase) {
  TestDatabase db;
  Document d;
  d.RelPath = "a.md";
  ASSERT_TRUE(UpsertDoc(*db, d).ok());
  ASSERT_TRUE(UpdateDocVecHash(*db, d.ID, "v3:abc").ok());
  EXPECT_EQ(FindDocByID(*db, d.ID).value().VecHash, "v3:abc");
  ASSERT_TRUE(InvalidateAllVectors(*db).ok());
  EXPECT_EQ(FindDocByID(*db, d.ID).value().VecHash, "");
  db->Close();
  EXPECT_EQ(InvalidateAllVectors(*db).id(), "model.db.vault_not_open");
}

}  // namespace
}  // namespace qel
