/*
 * Runs the chunk operations on test databases. The cases cover the replacement of a document's
 * chunks including its rollback, the split vector snapshot while writes go on, and the vector
 * hashes including a closed database.
 */
#include "models/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "models/chunk_test_util.h"
#include "models/document.h"
#include "models/model_test_db.h"

namespace qel {
namespace {

TEST(ChunkTest, ReplaceRenumbersAndKeepsTheOldChunksOnFailure) {
  TestDatabase db;
  DocChunk a;
  a.Seq = 7;
  a.Text = "first";
  // The length is given because the bytes contain NULs, at which a plain C string would end.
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
  // Two chunks of document 5 and one of document 6: replacing one document leaves the other alone.
  EXPECT_EQ(ListAllChunks(*db).value().size(), 3u);

  // The trigger refuses the second row of the next replace, when the old chunks are already
  // deleted and one new row is in.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON doc_chunks WHEN NEW.text = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  DocChunk bad = a;
  bad.Text = "bad";
  EXPECT_FALSE(ReplaceDocChunks(*db, 5, {a, bad}).ok());
  // Without the rollback a single row would be left here, so a count of 2 shows that the old
  // chunks are back.
  EXPECT_EQ(ListChunksByDoc(*db, 5).value().size(), 2u);
  ASSERT_TRUE(DeleteChunksByDoc(*db, 5).ok());
  EXPECT_TRUE(ListChunksByDoc(*db, 5).value().empty());
}

// The parts cover every row once, in id order, and see the table as it
// was when the snapshot was taken, whatever is written afterwards.
TEST(ChunkTest, AVectorSnapshotReadsEveryRowOnceAtOneState) {
  TestDatabase db;
  DocChunk c;
  for (uint64_t doc = 1; doc <= 7; ++doc) {
    // Each vector repeats its document number, so the reader below can check that vector and
    // doc_id come from the same row.
    c.Vector = std::string(4, static_cast<char>(doc));
    ASSERT_TRUE(ReplaceDocChunks(*db, doc, {c, c, c}).ok());
  }
  ASSERT_TRUE(DeleteChunksByDoc(*db, 3).ok());  // a gap in the ids
  auto snap = ChunkVectorSnapshot::Open(*db, 4).value();
  // Both writes come after the snapshot, so the parts must still show the three rows of document 1
  // and none of document 9.
  ASSERT_TRUE(ReplaceDocChunks(*db, 1, {}).ok());
  ASSERT_TRUE(ReplaceDocChunks(*db, 9, {c}).ok());

  ASSERT_EQ(snap->parts(), 4u);
  std::vector<uint64_t> ids, docs;
  size_t counted = 0;
  for (size_t p = 0; p < snap->parts(); ++p) {
    counted += snap->CountPart(p).value();
    ASSERT_TRUE(snap->ReadPart(p,
                               [&](uint64_t id, uint64_t doc, std::string_view v) {
                                 ids.push_back(id);
                                 docs.push_back(doc);
                                 EXPECT_EQ(v, std::string(4, static_cast<char>(doc)));
                                 return Error();
                               })
                    .ok());
  }
  // Seven documents of three chunks make 21 rows, less the three deleted with document 3.
  EXPECT_EQ(counted, 18u);
  ASSERT_EQ(ids.size(), 18u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // In a sorted list a repeated id would sit next to its twin, so this rules out overlapping
  // parts.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(std::count(docs.begin(), docs.end(), 1u), 3);
  EXPECT_EQ(std::count(docs.begin(), docs.end(), 3u), 0);
  EXPECT_EQ(std::count(docs.begin(), docs.end(), 9u), 0);

  // An empty table gives empty parts; a closed database no snapshot.
  TestDatabase empty;
  auto none = ChunkVectorSnapshot::Open(*empty, 2).value();
  EXPECT_EQ(none->CountPart(0).value() + none->CountPart(1).value(), 0u);
  empty->Close();
  EXPECT_FALSE(ChunkVectorSnapshot::Open(*empty, 2).ok());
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
  // The error must be the one for a closed vault, which the function returns before it tries a
  // statement.
  EXPECT_EQ(InvalidateAllVectors(*db).id(), "model.db.vault_not_open");
}

}  // namespace
}  // namespace qel
