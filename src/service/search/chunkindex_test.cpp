#include "service/search/chunkindex.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <thread>

#include "common/fileio.h"
#include "common/logger.h"
#include "models/document.h"
#include "service/ai/llm.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/search/chunker.h"
#include "service/search/chunkindex_test_env.h"

namespace qel {
namespace {

using json = nlohmann::json;

class ChunkIndexTest : public ChunkIndexTestBase {
 protected:
  Error Sync(uint64_t id, const std::string& title, const std::string& text) {
    return SyncDocChunks(Context::Background(), vault_.session(), id, title, text, HashContent(text));
  }
};

TEST_F(ChunkIndexTest, SyncReusesVectorsOfUnchangedChunks) {
  const uint64_t id = AddDoc("a.md", "Title");
  const std::string part1 = "# One\n" + Repeat("x", 250), part2 = "# Two\n" + Repeat("y", 250);
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody(Units(2))));
  ASSERT_TRUE(Sync(id, "Title", part1 + "\n" + part2).ok());
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0][0], "Title > One\n\n# One\n" + Repeat("x", 250));
  std::vector<DocChunk> rows = ListChunksByDoc(vault_.db(), id).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Model, "emb-a@" + fake_.BaseURL());
  EXPECT_EQ(rows[1].Text, part2);
  EXPECT_EQ(DecodeVector(rows[1].Vector), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(FindDocByID(vault_.db(), id).value().VecHash, "v3:" + HashContent(part1 + "\n" + part2));

  // One chunk changed: only it is sent.
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody(Units(1, {0, 1, 0}))));
  ASSERT_TRUE(Sync(id, "Title", part1 + "\n" + part2 + " more").ok());
  inputs = Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].size(), 1u);

  // A row of an empty model is reused; one of another model is not.
  ASSERT_TRUE(vault_.db().Exec("UPDATE doc_chunks SET model = '' WHERE seq = 0").ok());
  ASSERT_TRUE(vault_.db().Exec("UPDATE doc_chunks SET model = 'old@x' WHERE seq = 1").ok());
  ASSERT_TRUE(Sync(id, "Title", part1 + "\n" + part2 + " more").ok());
  inputs = Inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[2], (std::vector<std::string>{"Title > Two\n\n" + part2 + " more"}));

  // A new title changes every heading line.
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody(Units(2))));
  ASSERT_TRUE(Sync(id, "Other", part1 + "\n" + part2 + " more").ok());
  EXPECT_EQ(Inputs().back().size(), 2u);
}

TEST_F(ChunkIndexTest, SyncSendsTwinChunksAndWritesNothingOnAMismatch) {
  const uint64_t id = AddDoc("a.md");
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody(Units(1))));
  ASSERT_TRUE(Sync(id, "T", "old text").ok());
  const std::string old_hash = FindDocByID(vault_.db(), id).value().VecHash;

  // Two identical chunks (same heading line), nothing stored for them: both
  // are sent; a reply of one vector fails the sync before any write.
  const std::string twin = "# A\n" + Repeat("w", 250);
  const std::string text = twin + "\n" + twin;
  ASSERT_EQ(chunkDocument(text).size(), 2u);
  ScopedLogCapture logs;
  Error err = Sync(id, "T", text);
  EXPECT_EQ(err.id(), "service.error.embedding_count_mismatch_expected_d_got_d_59202c");
  EXPECT_EQ(Inputs().back().size(), 2u);
  EXPECT_EQ(Inputs().back()[0], Inputs().back()[1]);
  EXPECT_EQ(ListChunksByDoc(vault_.db(), id).value().front().Text, "old text");
  EXPECT_EQ(FindDocByID(vault_.db(), id).value().VecHash, old_hash);

  // An empty document: rows deleted, nothing sent or logged, vec_hash set.
  const size_t requests = fake_.Requests().size();
  ASSERT_TRUE(Sync(id, "T", " ![only](an/image.png) ").ok());
  EXPECT_TRUE(ListChunksByDoc(vault_.db(), id).value().empty());
  EXPECT_EQ(fake_.Requests().size(), requests);
  EXPECT_FALSE(Logged(logs, "doc chunks synced"));
  EXPECT_EQ(FindDocByID(vault_.db(), id).value().VecHash, "v3:" + HashContent(" ![only](an/image.png) "));
}

TEST_F(ChunkIndexTest, SemanticSearchRanksDocumentsByTheirBestChunk) {
  const uint64_t a = AddDoc("a.md", "A"), b = AddDoc("b.md", "B"), c = AddDoc("c.md", "C");
  auto row = [](std::string text, std::vector<float> v) {
    DocChunk c;
    c.Text = std::move(text);
    c.Vector = EncodeVector(v);
    return c;
  };
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), a, {row("weak", {1, 1, 0}), row("best\nline", {1, 0.1f, 0})}).ok());
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), b, {row("far", {0, 1, 0}), row("other dim", {1, 0})}).ok());
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), c, {row("close", {1, 0.5f, 0})}).ok());
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), 999, {row("gone", {1, 0, 0})}).ok());  // no such document
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody({{1, 0, 0}})));

  Result<std::vector<SearchResult>> got = SemanticSearch(Context::Background(), vault_.session(), "q", 10);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, a);
  EXPECT_EQ((*got)[0].Snippet, "best line");
  EXPECT_EQ((*got)[0].RelPath, "a.md");
  EXPECT_EQ((*got)[1].ID, c);
  // The cut to k comes before the documents are read: the orphan row takes
  // the first place and is then skipped.
  EXPECT_TRUE(SemanticSearch(Context::Background(), vault_.session(), "q", 1).value().empty());

  // The cache follows chunk writes.
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), 999, {}).ok());
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), c, {row("turned", {0, 0, 1})}).ok());
  got = SemanticSearch(Context::Background(), vault_.session(), "q", 1);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, a);
  ASSERT_TRUE(DeleteChunksByDoc(vault_.db(), a).ok());
  EXPECT_TRUE(SemanticSearch(Context::Background(), vault_.session(), "q", 5).value().empty());

  Configure("");
  EXPECT_TRUE(SemanticSearch(Context::Background(), vault_.session(), "q", 5).value().empty());
}

// The search reads full rows only where the 8-bit copies leave a doubt; its
// k best must be the first k of the ranking of all documents, here among
// scores much closer together than the copies can tell apart, with exact
// ties, rows of another dimension, zero rows and badly scaled rows.
TEST_F(ChunkIndexTest, TheKBestAreTheFirstKOfTheFullRanking) {
  constexpr size_t kDim = 48;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> base(kDim);
  for (float& x : base) x = normal(rng);
  const auto near = [&](float noise) {
    std::vector<float> v = base;
    for (float& x : v) x += noise * normal(rng);
    return v;
  };
  std::vector<float> shared = near(0.05f);
  for (int d = 0; d < 60; ++d) {
    const uint64_t id = AddDoc("d" + std::to_string(d) + ".md");
    std::vector<DocChunk> rows;
    for (int r = 0; r < 1 + d % 4; ++r) {
      std::vector<float> v = near(d % 3 == 0 ? 0.02f : 0.3f);
      if (d % 7 == 0 && r == 0) v = shared;                             // the same row in several documents
      if (d % 11 == 0 && r == 1) v[0] *= 50;                            // one large component
      if (d % 13 == 0 && r == 0) v.assign(kDim, 0);                     // a zero row
      if (d % 17 == 0 && r == 1) v.resize(kDim / 2);                    // another dimension
      if (d % 5 == 0 && r == 2) v = DecodeVector(rows.front().Vector);  // a row repeated in its document
      DocChunk c;
      c.Text = "d" + std::to_string(d) + " r" + std::to_string(r);
      c.Vector = EncodeVector(v);
      rows.push_back(c);
    }
    ASSERT_TRUE(ReplaceDocChunks(vault_.db(), id, rows).ok());
  }
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody({near(0.05f)})));

  const std::vector<SearchResult> all = SemanticSearch(Context::Background(), vault_.session(), "q", -1).value();
  ASSERT_GT(all.size(), 40u);
  for (int k : {1, 2, 3, 5, 9, 20, 59, 100}) {
    const std::vector<SearchResult> got = SemanticSearch(Context::Background(), vault_.session(), "q", k).value();
    ASSERT_EQ(got.size(), std::min<size_t>(k, all.size())) << k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ID, all[i].ID) << "k " << k << " place " << i;
      EXPECT_EQ(got[i].Snippet, all[i].Snippet) << "k " << k << " place " << i;
    }
  }
}

// The whole way through the real calls: a saved document gets its summary,
// tags and chunks from the next hourly tick, with the models on the fake.
TEST_F(ChunkIndexTest, ASavedDocumentGetsItsSummaryTagsAndChunks) {
  vault_.MakeCurrent();
  DocMetaDeps deps = DefaultDocMetaDeps();
  deps.start_timer = [](std::chrono::milliseconds, std::function<void()> fn) -> std::function<void()> {
    std::thread(std::move(fn)).detach();
    return [] {};
  };
  SetDocMetaDepsForTest(deps);
  json answer = {
      {"choices",
       {{{"message", {{"role", "assistant"}, {"content", R"({"summary":"A plan.","tags":["plan","work"]})"}}}}}}};
  fake_.Script("/v1/chat/completions", PlainReply(200, answer.dump()));
  fake_.Script("/v1/embeddings", PlainReply(200, EmbedBody(Units(1))));

  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/plan.md", "# Plan\nShip the index.").ok());
  hourlyDocMetaTick(vault_.session());
  Document row;
  for (int i = 0; i < 500; ++i) {
    WaitDocMetaIdleForTest();
    row = FindDocByPath(vault_.db(), "personal/post/plan.md").value();
    if (!row.Summary.empty() && !row.VecHash.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WaitDocMetaIdleForTest();
  stopDocMetaWork(vault_.session());
  SetDocMetaDepsForTest(DefaultDocMetaDeps());
  EXPECT_EQ(row.Summary, "A plan.");
  EXPECT_EQ(row.Tags, "plan,work");
  EXPECT_EQ(row.VecHash, "v3:" + row.ContentHash);
  std::vector<DocChunk> chunks = ListChunksByDoc(vault_.db(), row.ID).value();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Text, "# Plan\nShip the index.");
  // The heading line is the path alone: it equals the title.
  EXPECT_EQ(Inputs().back(), (std::vector<std::string>{"Plan\n\n# Plan\nShip the index."}));
}

}  // namespace
}  // namespace qel
