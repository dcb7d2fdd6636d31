/*
 * Checks the chunk index from the plain functions up to the whole pipeline: cutting Markdown,
 * packing and comparing vectors, embedding in batches, syncing a document's chunk rows, searching
 * them and caching the decoded vectors. The fixture joins a temporary vault, a configuration and a
 * fake HTTP endpoint; a test scripts the endpoint's replies first, calls the service, then
 * compares the recorded requests and the database rows. The vector cache is process-wide and
 * outlives a fixture, so it is dropped after each test. The later tests run reads on a second
 * thread, against chunk writes and against a closing vault.
 */
#include "service/chunkindex.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "models/document.h"
#include "service/ai_test_env.h"
#include "service/llm.h"
#include "service/docmeta.h"
#include "service/docpath.h"
#include "service/document.h"
#include "service/fake_provider.h"
#include "service/test_vault.h"

namespace qel {
namespace {

using json = nlohmann::json;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The code points [from, from + n) of s.
std::string Runes(std::string_view s, size_t from, size_t n = std::string::npos) {
  std::string out;
  size_t i = 0, at = 0;
  while (i < s.size()) {
    size_t len = 0;
    utf8::DecodeRune(s.substr(i), &len);
    // Written as at - from < n because n defaults to npos: from + n would wrap, 2100 + npos giving
    // 2099, and nothing would be copied. The test at >= from comes first so that the subtraction
    // cannot wrap either.
    if (at >= from && at - from < n) out.append(s.substr(i, len));
    i += len;
    ++at;
  }
  return out;
}

// An embeddings reply with these vectors.
std::string EmbedBody(const std::vector<std::vector<float>>& vectors) {
  json data = json::array();
  for (const auto& v : vectors) data.push_back({{"object", "embedding"}, {"embedding", v}});
  // The token count is fixed at 7; the batching test looks for it in the log as tokens=7.
  return json{{"data", data}, {"usage", {{"prompt_tokens", 7}}}}.dump();
}

// Matches within one captured line; a text that spans two log lines is not found.
bool Logged(const ScopedLogCapture& logs, std::string_view text) {
  for (const std::string& line : logs.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The same vector n times: these tests care about how many vectors a reply holds, which has to
// equal the number of texts sent.
std::vector<std::vector<float>> Units(size_t n, std::vector<float> v = {1, 0, 0}) {
  return std::vector<std::vector<float>>(n, v);
}

TEST(ChunkDocumentTest, Cases) {
  const std::string x250 = Repeat("x", 250), y250 = Repeat("y", 250), z250 = Repeat("z", 250);
  // The letters cycle so that a piece cut at a wrong offset reads differently: pieces starting at
  // 0, 1050 and 2100 begin with a, k and u. The step is 1200 - 150 = 1050 characters, and the last
  // 400 stay in the buffer, where the next line joins them.
  const std::string long_line = [] {
    std::string s;
    for (int i = 0; i < 2500; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::vector<chunkPiece> want;
  };
  // Sections of 250 characters are long enough to be closed by the next heading, while the one of
  // 150 is not and keeps its path when "# B" arrives. In the last case 300 + 1 + 1000 characters
  // exceed 1200, so the first line is closed alone; its last 150 characters then open the next
  // piece, which comes to 150 + 1 + 1000 = 1151.
  const Case cases[] = {
      {"empty", "", {}},
      {"only images and blanks", " ![a](b.png) \n\n ![](c d) \t", {}},
      {"images removed", "see ![pic](x.png) here", {{"", "see  here"}}},
      {"long line from an empty buffer",
       long_line + "\nnext",
       {{"", long_line.substr(0, 1200)}, {"", long_line.substr(1050, 1200)}, {"", long_line.substr(2100) + "\nnext"}}},
      {"heading levels and paths",
       "# A\n" + x250 + "\n## B\n" + y250 + "\n# C\n" + z250,
       {{"A", "# A\n" + x250}, {"A > B", "## B\n" + y250}, {"C", "# C\n" + z250}}},
      {"a heading needs no blank; seven hashes or an empty title leave the path",
       "#Word\n" + x250 + "\n####### Seven\n" + y250 + "\n# #\n" + z250,
       {{"Word", "#Word\n" + x250}, {"Word", "####### Seven\n" + y250}, {"Word", "# #\n" + z250}}},
      {"a short section joins the next heading's text under the earlier path",
       "# A\n" + Repeat("s", 150) + "\n# B\nbody",
       {{"A", "# A\n" + Repeat("s", 150) + "\n# B\nbody"}}},
      {"code fences are not special",
       "# A\n" + x250 + "\n```\n# comment\ncode\n```",
       {{"A", "# A\n" + x250 + "\n```"}, {"comment", "# comment\ncode\n```"}}},
      {"a full buffer carries its last 150 characters over",
       Repeat("a", 300) + "\n" + Repeat("b", 1000),
       {{"", Repeat("a", 300)}, {"", Repeat("a", 150) + "\n" + Repeat("b", 1000)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<chunkPiece> got = chunkDocument(c.text);
    // Has to hold before the loop, which indexes both lists by got.size(). A failure here ends the
    // whole test, so the cases after it are not run.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Heading, c.want[i].Heading) << i;
      EXPECT_EQ(got[i].Text, c.want[i].Text) << i;
    }
  }
}

TEST(ChunkDocumentTest, CountsCharactersNotBytes) {
  // Each character takes 3 bytes in UTF-8, so cutting by bytes would give other lengths than the
  // expected 1200, 1200 and 400 characters. As all characters are equal, the offsets themselves
  // are checked by the long line of the test above.
  const std::string han = Repeat("中", 2500);
  std::vector<chunkPiece> got = chunkDocument(han);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, Runes(han, 0, 1200));
  EXPECT_EQ(got[1].Text, Runes(han, 1050, 1200));
  EXPECT_EQ(got[2].Text, Runes(han, 2100));
}

TEST(VectorTest, EncodingCosineCentroidsSnippets) {
  // 1.0f has the bits 0x3F800000, stored lowest byte first. The length 4 is passed because the
  // literal starts with zero bytes and would otherwise be read as an empty string.
  EXPECT_EQ(EncodeVector({1.0f}), std::string("\x00\x00\x80\x3f", 4));
  // 8 bytes of vector and 2 stray ones make 10 / 4 = 2 components; the tail is dropped.
  EXPECT_EQ(DecodeVector(EncodeVector({1.5f, -2.0f}) + "xy"), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_TRUE(DecodeVector("").empty());

  EXPECT_DOUBLE_EQ(cosineSim({1, 0}, {1, 0}), 1.0);
  // The dot product 1 over the norms sqrt(2) and 1, which is about 0.707.
  EXPECT_NEAR(cosineSim({1, 1}, {1, 0}), std::sqrt(0.5), 1e-12);
  EXPECT_EQ(cosineSim({1, 0}, {1, 0, 0}), 0.0);
  EXPECT_EQ(cosineSim({0, 0}, {1, 0}), 0.0);
  EXPECT_EQ(cosineSim({}, {}), 0.0);

  // Document 1 averages its first two rows to (1 + 3) / 2 = 2 and (3 + 5) / 2 = 4. Document 2 has
  // no vector and so gets no entry at all.
  std::vector<DocChunk> rows(5);
  rows[0].DocID = 1, rows[0].Vector = EncodeVector({1, 3});
  rows[1].DocID = 1, rows[1].Vector = EncodeVector({3, 5});
  rows[2].DocID = 1, rows[2].Vector = EncodeVector({9, 9, 9});  // another length: skipped
  rows[3].DocID = 2;                                             // no vector
  rows[4].DocID = 3, rows[4].Vector = EncodeVector({2});
  auto centroids = docCentroids(rows);
  // Checked before the lookups, since operator[] on a map inserts a missing key and would change
  // the size.
  EXPECT_EQ(centroids.size(), 2u);
  EXPECT_EQ(centroids[1], (std::vector<float>{2, 4}));
  EXPECT_EQ(centroids[3], (std::vector<float>{2}));

  EXPECT_EQ(snippetOf("two\nwords", 120), "two words");
  // The blanks are trimmed before the cut, so they use up none of the 120, and the count is in
  // characters: é is two bytes.
  EXPECT_EQ(snippetOf(" \n" + Repeat("é", 300), 120), Repeat("é", 120) + "…");
}

// A vault with an AI configuration that points at a fake provider.
class ChunkIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure("emb-a"); }
  // Runs before the members are destroyed, so the cache is emptied while its vault still exists.
  void TearDown() override { resetVectorCache(); }

  // Rewrites the whole configuration, so a test can switch models midway. An empty name leaves the
  // key without a value, which turns embedding off.
  void Configure(const std::string& embed_model) {
    ai_.Write("api_base: " + fake_.BaseURL() + "\napi_key: sk-test\nmodel: chat-m\nembedding_model: " + embed_model +
              "\n");
  }
  uint64_t AddDoc(const std::string& rel, const std::string& title = "T") {
    Document d;
    d.RelPath = rel;
    d.Title = title;
    d.Category = "personal";
    return UpsertDoc(vault_.db(), d).value();
  }
  // The inputs of every embeddings request so far.
  std::vector<std::vector<std::string>> Inputs() const {
    std::vector<std::vector<std::string>> out;
    for (const FakeRequest& r : fake_.Requests()) {
      // The fake serves chat completions too, so other paths are left out.
      if (r.path == "/v1/embeddings") out.push_back(json::parse(r.body)["input"].get<std::vector<std::string>>());
    }
    return out;
  }
  // The hash is taken from the text itself, so a test can work out the expected vec_hash as "v3:"
  // + HashContent(text).
  Error Sync(uint64_t id, const std::string& title, const std::string& text) {
    return SyncDocChunks(Context::Background(), vault_.session(), id, title, text, HashContent(text));
  }

  // Members are destroyed in reverse order: the vault first, then the endpoint, then the
  // configuration that points at it.
  ScopedAIConfig ai_;
  FakeProvider fake_;
  TestVault vault_;
};

TEST_F(ChunkIndexTest, EmbedTextsBatchesAndFailsWhole) {
  EXPECT_TRUE(embeddingEnabled());
  // One reply per expected batch, as 23 texts at 10 a batch make 10, 10 and 3. Any other split
  // would meet a reply with the wrong number of vectors and fail the call.
  for (size_t n : {10, 10, 3}) fake_.Script("/v1/embeddings", PlainReply(200, EmbedBody(Units(n))));
  std::vector<std::string> texts;
  for (int i = 0; i < 23; ++i) texts.push_back("t" + std::to_string(i));
  ScopedLogCapture logs;
  Result<std::vector<std::vector<float>>> got = EmbedTexts(Context::Background(), texts);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 23u);
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].front(), "t0");
  EXPECT_EQ(inputs[1].front(), "t10");
  EXPECT_EQ(inputs[2], (std::vector<std::string>{"t20", "t21", "t22"}));
  // The log counts texts from 1, so the batch t20 to t22 appears as 21-23.
  EXPECT_TRUE(Logged(logs, "[llm] embedding: batch request 21-23 of 23, group=embed, model=emb-a, endpoint=127.0.0.1"));
  EXPECT_TRUE(Logged(logs, "tokens=7"));

  fake_.Rescript("/v1/embeddings", PlainReply(500, R"({"error":{"message":"down"}})"));
  Result<std::vector<std::vector<float>>> failed = EmbedTexts(Context::Background(), {"a"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().id(), "service.error.embedding_request_failed_w_8df6e1");

  // The endpoint is still set to answer 500, so an empty list has to succeed without needing a
  // reply.
  EXPECT_TRUE(EmbedTexts(Context::Background(), {}).value().empty());
  Configure("");
  EXPECT_FALSE(embeddingEnabled());
  EXPECT_TRUE(IsError(EmbedTexts(Context::Background(), {"a"}).error(), ErrEmbeddingNotConfigured()));
}

TEST_F(ChunkIndexTest, SyncReusesVectorsOfUnchangedChunks) {
  const uint64_t id = AddDoc("a.md", "Title");
  const std::string part1 = "# One\n" + Repeat("x", 250), part2 = "# Two\n" + Repeat("y", 250);
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody(Units(2))));
  ASSERT_TRUE(Sync(id, "Title", part1 + "\n" + part2).ok());
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  // The text sent is the title and heading path, a blank line, then the chunk. The stored row
  // keeps the chunk alone, which is why a new title alone is enough to need new vectors.
  EXPECT_EQ(inputs[0][0], "Title > One\n\n# One\n" + Repeat("x", 250));
  std::vector<DocChunk> rows = ListChunksByDoc(vault_.db(), id).value();
  ASSERT_EQ(rows.size(), 2u);
  // The embedding identity is the model name and the base URL together, so a change of either one
  // makes the stored vectors stale.
  EXPECT_EQ(rows[0].Model, "emb-a@" + fake_.BaseURL());
  EXPECT_EQ(rows[1].Text, part2);
  EXPECT_EQ(DecodeVector(rows[1].Vector), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(FindDocByID(vault_.db(), id).value().VecHash, "v3:" + HashContent(part1 + "\n" + part2));

  // One chunk changed: only it is sent.
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody(Units(1, {0, 1, 0}))));
  ASSERT_TRUE(Sync(id, "Title", part1 + "\n" + part2 + " more").ok());
  inputs = Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // The first chunk's vector is taken from its stored row. The reply scripted above holds one
  // vector, so sending both chunks would also fail the sync.
  EXPECT_EQ(inputs[1].size(), 1u);

  // A row of an empty model is reused; one of another model is not.
  ASSERT_TRUE(vault_.db().Exec("UPDATE doc_chunks SET model = '' WHERE seq = 0").ok());
  ASSERT_TRUE(vault_.db().Exec("UPDATE doc_chunks SET model = 'old@x' WHERE seq = 1").ok());
  ASSERT_TRUE(Sync(id, "Title", part1 + "\n" + part2 + " more").ok());
  inputs = Inputs();
  ASSERT_EQ(inputs.size(), 3u);
  // The row of the empty model, seq 0, is absent from the request; the chunk whose row names
  // another model is sent again although its text is unchanged.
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
  // The second "# A" replaces the first at the same level instead of nesting under it, so both
  // chunks have the path A and produce identical inputs.
  const std::string text = twin + "\n" + twin;
  ASSERT_EQ(chunkDocument(text).size(), 2u);
  ScopedLogCapture logs;
  Error err = Sync(id, "T", text);
  EXPECT_EQ(err.id(), "service.error.embedding_count_mismatch_expected_d_got_d_59202c");
  // Vectors are reused from stored rows, not between the chunks of one sync, so equal texts are
  // still sent twice.
  EXPECT_EQ(Inputs().back().size(), 2u);
  EXPECT_EQ(Inputs().back()[0], Inputs().back()[1]);
  EXPECT_EQ(ListChunksByDoc(vault_.db(), id).value().front().Text, "old text");
  // The old rows and the old hash stay together; a new hash beside the old rows would mark the
  // document as up to date.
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
  // Against the query {1, 0, 0} the rows score about 0.707 and 0.995, so a ranks by its second
  // row, and the snippet must come from that row too.
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), a, {row("weak", {1, 1, 0}), row("best\nline", {1, 0.1f, 0})}).ok());
  // The first row scores 0 and the second has another dimension than the query, so b does not
  // appear in the results.
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), b, {row("far", {0, 1, 0}), row("other dim", {1, 0})}).ok());
  // Scores 1 / sqrt(1.25), about 0.894, which puts c behind a.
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
  // At a right angle to the query now, c scores 0 and drops out. With the orphan row gone as well,
  // k = 1 reaches a.
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), c, {row("turned", {0, 0, 1})}).ok());
  got = SemanticSearch(Context::Background(), vault_.session(), "q", 1);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, a);
  ASSERT_TRUE(DeleteChunksByDoc(vault_.db(), a).ok());
  EXPECT_TRUE(SemanticSearch(Context::Background(), vault_.session(), "q", 5).value().empty());

  Configure("");
  EXPECT_TRUE(SemanticSearch(Context::Background(), vault_.session(), "q", 5).value().empty());
}

TEST_F(ChunkIndexTest, TheVectorCacheIsPerVaultAndDroppedOnReset) {
  vault_.MakeCurrent();
  const uint64_t a = AddDoc("a.md");
  DocChunk c;
  c.Vector = EncodeVector({1, 2});
  ASSERT_TRUE(ReplaceDocChunks(vault_.db(), a, {c, c}).ok());
  auto first = ChunkVectors(vault_.session()).value();
  ASSERT_EQ(first->rows, 2u);
  std::vector<float> floats;  // of every block, in order
  // Relies on the rows of a block lying back to back, and joins the blocks so that the check does
  // not depend on how the rows were split.
  for (const VectorBlock& b : first->blocks) floats.insert(floats.end(), b.row(0), b.row(0) + b.rows() * b.dim);
  EXPECT_EQ(floats, (std::vector<float>{1, 2, 1, 2}));
  EXPECT_EQ(ChunkVectors(vault_.session()).value(), first);  // cached
  resetVectorCache();
  // The old set is still held by first, so a newly built one cannot land at the same address and
  // pass for it.
  EXPECT_NE(ChunkVectors(vault_.session()).value(), first);

  TestVault other("qel_test_other_vault");
  EXPECT_EQ(ChunkVectors(other.session()).value()->rows, 0u);
  // Asking for the other vault in between must neither hand out this vault's set nor leave the
  // empty one in its place.
  EXPECT_EQ(ChunkVectors(vault_.session()).value()->rows, 2u);
}

// The search reads full rows only where the 8-bit copies leave a doubt; its
// k best must be the first k of the ranking of all documents, here among
// scores much closer together than the copies can tell apart, with exact
// ties, rows of another dimension, zero rows and badly scaled rows.
TEST_F(ChunkIndexTest, TheKBestAreTheFirstKOfTheFullRanking) {
  constexpr size_t kDim = 48;
  // A fixed seed repeats the same data from run to run, so a failure can be reproduced.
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
    // One to four rows, so the special cases for r == 1 and r == 2 apply just to documents that
    // have that many. Later lines override earlier ones: document 0 first takes the shared row,
    // then becomes a single zero row.
    for (int r = 0; r < 1 + d % 4; ++r) {
      std::vector<float> v = near(d % 3 == 0 ? 0.02f : 0.3f);
      if (d % 7 == 0 && r == 0) v = shared;                       // the same row in several documents
      // The 8-bit copy is scaled by the largest component, so a component as large as v[0] was
      // before gets only about 127 / 50 = 2.5 steps. Such a copy is coarse, and the bound taken
      // from it is wide.
      if (d % 11 == 0 && r == 1) v[0] *= 50;                      // one large component
      if (d % 13 == 0 && r == 0) v.assign(kDim, 0);               // a zero row
      if (d % 17 == 0 && r == 1) v.resize(kDim / 2);              // another dimension
      if (d % 5 == 0 && r == 2) v = DecodeVector(rows.front().Vector);  // a row repeated in its document
      DocChunk c;
      c.Text = "d" + std::to_string(d) + " r" + std::to_string(r);
      c.Vector = EncodeVector(v);
      rows.push_back(c);
    }
    ASSERT_TRUE(ReplaceDocChunks(vault_.db(), id, rows).ok());
  }
  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody({near(0.05f)})));

  // A k of -1 returns the full ranking, which serves as the reference for the limited searches
  // below.
  const std::vector<SearchResult> all = SemanticSearch(Context::Background(), vault_.session(), "q", -1).value();
  // Guards against a reference too short to prove much. It cannot hold all 60: documents 0 and 52
  // have nothing but a zero row, whose cosine is 0.
  ASSERT_GT(all.size(), 40u);
  for (int k : {1, 2, 3, 5, 9, 20, 59, 100}) {
    const std::vector<SearchResult> got = SemanticSearch(Context::Background(), vault_.session(), "q", k).value();
    ASSERT_EQ(got.size(), std::min<size_t>(k, all.size())) << k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ID, all[i].ID) << "k " << k << " place " << i;
      // Compares the chosen chunk as well as the document, since a document may hold the same row
      // twice and the tie must be settled alike for every k.
      EXPECT_EQ(got[i].Snippet, all[i].Snippet) << "k " << k << " place " << i;
    }
  }
}

// A read of the vectors racing chunk writes: whatever it cached, the next
// look sees exactly the rows written last.
TEST_F(ChunkIndexTest, AVectorReadRacingChunkWritesEndsAtTheLastWrite) {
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
    // The first component is the round number, so a set left over from an earlier write differs
    // from the stored rows even when the row count agrees.
    c.Vector = EncodeVector({static_cast<float>(i), 1});
    ASSERT_TRUE(ReplaceDocChunks(vault_.db(), a, std::vector<DocChunk>(1 + i % 3, c)).ok());
  }
  // Joined first, so the read below runs after the last write with nothing racing it.
  reader.join();
  std::shared_ptr<const VectorSet> set = ChunkVectors(session).value();
  // Multisets, because the rows of a are copies of one vector that a plain set would merge into
  // one. The order of the rows is not compared.
  std::multiset<std::vector<float>> cached, stored;
  for (const VectorBlock& blk : set->blocks) {
    for (size_t r = 0; r < blk.rows(); ++r) cached.insert(std::vector<float>(blk.row(r), blk.row(r) + blk.dim));
  }
  const std::vector<DocChunk> rows = ListAllChunks(vault_.db()).value();
  for (const DocChunk& row : rows) stored.insert(DecodeVector(row.Vector));
  EXPECT_EQ(cached, stored);
  // The last round is i = 29, which writes 1 + 29 % 3 = 3 rows.
  EXPECT_EQ(set->rows, 4u);  // three rows of the last write and b's
}

// A vault closed while its vectors are read keeps none of them: the read
// stops or its result is not cached.
TEST_F(ChunkIndexTest, AVaultClosedDuringAVectorReadKeepsNoVectors) {
  vault_.MakeCurrent();
  std::vector<DocChunk> rows(400);
  // 10 documents of 400 rows with 256 floats come to about 4 MB, which gives the read some length
  // for the close to fall into.
  for (DocChunk& c : rows) c.Vector = EncodeVector(std::vector<float>(256, 1));
  for (uint64_t doc = 1; doc <= 10; ++doc) ASSERT_TRUE(ReplaceDocChunks(vault_.db(), doc, rows).ok());
  // Several delays, so that the close can come before, during or after the read.
  for (int delay_us : {0, 200, 2000, 20000}) {
    const VaultSession session = vault_.session();
    resetVectorCache();
    // A weak pointer does not keep the set alive, so it shows whether the cache still does.
    std::weak_ptr<const VectorSet> seen;
    std::thread reader([&] {
      // The strong pointer ends with the if statement. A read that fails leaves seen empty, which
      // counts as expired too.
      if (auto set = ChunkVectors(session); set.ok()) seen = *set;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    // What a close does, in its order: the generation moves on, then the
    // caches are dropped, then the database is closed.
    SetupVault("");
    resetVectorCache();
    // Has to come before seen is looked at: the thread writes it without a lock and may still own
    // the set.
    reader.join();
    EXPECT_TRUE(seen.expired()) << delay_us;
    vault_.MakeCurrent();
  }
  vault_.db().Close();
  // With no cached set to fall back on, the call has to read the closed database.
  EXPECT_FALSE(ChunkVectors(vault_.session()).ok());
}

// The whole way through the real calls: a saved document gets its summary,
// tags and chunks from the next hourly tick, with the models on the fake.
TEST_F(ChunkIndexTest, ASavedDocumentGetsItsSummaryTagsAndChunks) {
  vault_.MakeCurrent();
  DocMetaDeps deps = DefaultDocMetaDeps();
  // Ignores the delay and runs the work at once on a thread of its own. The function it returns
  // does nothing, so work once started is not called off.
  deps.start_timer = [](std::chrono::milliseconds, std::function<void()> fn) -> std::function<void()> {
    std::thread(std::move(fn)).detach();
    return [] {};
  };
  SetDocMetaDepsForTest(deps);
  // The content is itself JSON inside a string, the form in which the model gives its summary and
  // tags.
  json answer = {{"choices", {{{"message", {{"role", "assistant"}, {"content", R"({"summary":"A plan.","tags":["plan","work"]})"}}}}}}};
  fake_.Script("/v1/chat/completions", PlainReply(200, answer.dump()));
  fake_.Script("/v1/embeddings", PlainReply(200, EmbedBody(Units(1))));

  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/plan.md", "# Plan\nShip the index.").ok());
  hourlyDocMetaTick(vault_.session());
  Document row;
  // Polls for about 5 seconds of sleep at most, because a detached thread may not have begun when
  // the idle wait returns. Both fields are awaited, as the summary comes from the chat reply and
  // vec_hash from the embedding.
  for (int i = 0; i < 500; ++i) {
    WaitDocMetaIdleForTest();
    row = FindDocByPath(vault_.db(), "personal/post/plan.md").value();
    if (!row.Summary.empty() && !row.VecHash.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WaitDocMetaIdleForTest();
  // Work is stopped before the default dependencies are put back, and both happen before the
  // checks, so a failing ASSERT cannot leave the replaced timer to later tests.
  stopDocMetaWork();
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
