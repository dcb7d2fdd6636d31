#include "service/search/vectorcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "models/chunk.h"
#include "models/chunk_test_util.h"
#include "service/search/chunkindex_test_env.h"

namespace qel {
namespace {

TEST(VectorTest, EncodingCosineCentroids) {
  EXPECT_EQ(EncodeVector({1.0f}), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(DecodeVector(EncodeVector({1.5f, -2.0f}) + "xy"), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_TRUE(DecodeVector("").empty());

  EXPECT_DOUBLE_EQ(cosineSim({1, 0}, {1, 0}), 1.0);
  EXPECT_NEAR(cosineSim({1, 1}, {1, 0}), std::sqrt(0.5), 1e-12);
  EXPECT_EQ(cosineSim({1, 0}, {1, 0, 0}), 0.0);
  EXPECT_EQ(cosineSim({0, 0}, {1, 0}), 0.0);
  EXPECT_EQ(cosineSim({}, {}), 0.0);

  std::vector<DocChunk> rows(5);
  rows[0].DocID = 1, rows[0].Vector = EncodeVector({1, 3});
  rows[1].DocID = 1, rows[1].Vector = EncodeVector({3, 5});
  rows[2].DocID = 1, rows[2].Vector = EncodeVector({9, 9, 9});  // another length: skipped
  rows[3].DocID = 2;                                            // no vector
  rows[4].DocID = 3, rows[4].Vector = EncodeVector({2});
  auto centroids = docCentroids(rows);
  EXPECT_EQ(centroids.size(), 2u);
  EXPECT_EQ(centroids[1], (std::vector<float>{2, 4}));
  EXPECT_EQ(centroids[3], (std::vector<float>{2}));
}

// The vector kernel against a plain loop, for lengths around its sixteen
// lanes and for rows that start anywhere in memory: its sums run in
// another order, so within rounding of the plain sum, and the same bits
// wherever the row starts.
TEST(VectorTest, DotFloatsMatchesAPlainLoop) {
  std::vector<float> a(1000 + 3), b(1000 + 3);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 3.0);
    b[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)) - 0.25);
  }
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    for (size_t start : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " start=" << start);
      const float* x = a.data() + start;
      const float* y = b.data() + 3 - start;  // the other row misaligned the other way
      double plain = 0, scale = 0;
      for (size_t i = 0; i < n; ++i) {
        plain += static_cast<double>(x[i]) * y[i];
        scale += std::fabs(static_cast<double>(x[i]) * y[i]);
      }
      const double got = dotFloats(x, y, n);
      EXPECT_NEAR(got, plain, 1e-13 * scale);
      // Copied to the start of a fresh row, the same pair gives the same bits.
      const std::vector<float> cx(x, x + n), cy(y, y + n);
      EXPECT_EQ(dotFloats(cx.data(), cy.data(), n), got);
    }
  }
}

class VectorCacheTest : public ChunkIndexTestBase {};

TEST_F(VectorCacheTest, TheVectorCacheIsPerVaultAndDroppedOnReset) {
  vault_.MakeCurrent();
  const uint64_t a = AddDoc("a.md");
  // The set of an empty table is kept only until a row is written.
  EXPECT_EQ(ChunkVectors(vault_.session()).value()->rows, 0u);
  DocChunk c;
  c.Vector = EncodeVector({1, 2});
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), a, {c, c}).ok());
  auto first = ChunkVectors(vault_.session()).value();
  ASSERT_EQ(first->rows, 2u);
  std::vector<float> floats;  // of every block, in order
  for (const VectorBlock& b : first->blocks) floats.insert(floats.end(), b.row(0), b.row(0) + b.rows() * b.dim);
  EXPECT_EQ(floats, (std::vector<float>{1, 2, 1, 2}));
  EXPECT_EQ(ChunkVectors(vault_.session()).value(), first);  // cached
  vault_.Reopen();
  EXPECT_NE(ChunkVectors(vault_.session()).value(), first);

  TestVault other("qel_test_other_vault");
  EXPECT_EQ(ChunkVectors(other.session()).value()->rows, 0u);
  EXPECT_EQ(ChunkVectors(vault_.session()).value()->rows, 2u);
}

// A read of the vectors racing chunk writes: whatever it cached, the next
// look sees exactly the rows written last.
TEST_F(VectorCacheTest, AVectorReadRacingChunkWritesEndsAtTheLastWrite) {
  vault_.MakeCurrent();
  const uint64_t a = AddDoc("a.md"), b = AddDoc("b.md");
  DocChunk c;
  c.Vector = EncodeVector({5, 5});
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), b, {c}).ok());
  const VaultSession session = vault_.session();
  std::thread reader([&] {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(ChunkVectors(session).ok());
  });
  for (int i = 0; i < 30; ++i) {
    c.Vector = EncodeVector({static_cast<float>(i), 1});
    ASSERT_TRUE(ReplaceDocChunks(vault_.db(), a, std::vector<DocChunk>(1 + i % 3, c)).ok());
  }
  reader.join();
  std::shared_ptr<const VectorSet> set = ChunkVectors(session).value();
  std::multiset<std::vector<float>> cached, stored;
  for (const VectorBlock& blk : set->blocks) {
    for (size_t r = 0; r < blk.rows(); ++r) cached.insert(std::vector<float>(blk.row(r), blk.row(r) + blk.dim));
  }
  const std::vector<DocChunk> rows = ListAllChunks(vault_.db()).value();
  for (const DocChunk& row : rows) stored.insert(DecodeVector(row.Vector));
  EXPECT_EQ(cached, stored);
  EXPECT_EQ(set->rows, 4u);  // three rows of the last write and b's
}

// A vault closed while its vectors are read keeps none of them: the read
// stops or its result is not cached.
TEST_F(VectorCacheTest, AVaultClosedDuringAVectorReadKeepsNoVectors) {
  vault_.MakeCurrent();
  std::vector<DocChunk> rows(400);
  for (DocChunk& c : rows) c.Vector = EncodeVector(std::vector<float>(256, 1));
  for (uint64_t doc = 1; doc <= 10; ++doc) ASSERT_TRUE(ReplaceDocChunks(vault_.db(), doc, rows).ok());
  for (int delay_us : {0, 200, 2000, 20000}) {
    const VaultSession session = vault_.session();  // a fresh owner's
    std::weak_ptr<const VectorSet> seen;
    std::thread reader([&] {
      if (auto set = ChunkVectors(session); set.ok()) seen = *set;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    // What a close does, in its order: the generation moves on, then the
    // owner closes (the vectors are dropped, then the database is closed);
    // the vault opens again with a new owner.
    SetupVault("");
    vault_.Reopen();
    reader.join();
    EXPECT_TRUE(seen.expired()) << delay_us;
    vault_.MakeCurrent();
  }
  vault_.db().Close();
  EXPECT_FALSE(ChunkVectors(vault_.session()).ok());
}

}  // namespace
}  // namespace qel
