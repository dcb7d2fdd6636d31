/*
 * Tests the hybrid search: the fusion of keyword and semantic results, the rerank call behind it,
 * and whole searches over a test vault. The fusion tests need neither vault nor network. The
 * rerank fixture puts a fake provider behind the shared AI transport, and the search fixture
 * builds on it with two stored documents, so that model requests can be counted by path. Replies
 * are scripted before the call that takes them, and what the fixtures change outside themselves is
 * put back in TearDown. The ranking and save tests at the end fill a test vault and go through its
 * full-text index.
 */
#include "service/search/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/aiconfig.h"
#include "models/document.h"
#include "models/fts_test_support.h"
#include "service/ai/aiclient.h"
#include "service/ai/fake_provider.h"
#include "service/documents/doclink.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/document.h"
#include "service/search/search_test_util.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace b = preset_base;
using json = nlohmann::json;

// Makes a result whose title and path follow from its ID: R(7) is titled "doc7" at
// personal/post/7.md. A title passed as empty also becomes the default, so an untitled result
// cannot be made with it.
SearchResult R(uint64_t id, std::string title = "", std::string snippet = "") {
  SearchResult r;
  r.ID = id;
  r.Title = title.empty() ? "doc" + std::to_string(id) : title;
  r.RelPath = "personal/post/" + std::to_string(id) + ".md";
  r.Snippet = std::move(snippet);
  return r;
}

// Reduces a list to its IDs in rank order, so that one comparison checks both which documents came
// back and where they stand.
std::vector<uint64_t> ResultIds(const std::vector<SearchResult>& list) {
  std::vector<uint64_t> ids;
  for (const SearchResult& r : list) ids.push_back(r.ID);
  return ids;
}

// Both ends are included: Many(1, 3) gives the IDs 1, 2, 3. A start above the end gives an empty
// list.
std::vector<SearchResult> Many(uint64_t from, uint64_t to) {
  std::vector<SearchResult> out;
  for (uint64_t id = from; id <= to; ++id) out.push_back(R(id));
  return out;
}

// The order follows from the ranks alone: a document gets 1/(60 + rank) from each half that holds
// it, ranks counted from 1. In the "climbs" case document 3 gets 1/63 + 1/61, about 0.032, and
// passes document 1 with 1/61, about 0.016. In the "cut" case the halves have no document in
// common, so they tie rank by rank and the keyword one leads each pair until 20 are out.
TEST(RrfFuseTest, Cases) {
  struct Case {
    const char* name;
    std::vector<SearchResult> keyword, semantic;
    int n;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      // 1 is first in both (2/61); 3 at keyword rank 3 and 13 at semantic
      // rank 3 tie at 1/63, the keyword one first.
      {"both halves first, then ties by keyword rank", {R(1), R(2), R(3)}, {R(1), R(12), R(13)}, 20, {1, 2, 12, 3, 13}},
      {"keyword only", {R(4), R(5)}, {}, 20, {4, 5}},
      {"semantic only", {}, {R(6), R(7)}, 20, {6, 7}},
      {"a document found by both climbs", {R(1), R(2), R(3)}, {R(3)}, 20, {3, 1, 2}},
      {"cut to n", Many(1, 20), Many(21, 40), 20, {1, 21, 2, 22, 3, 23, 4, 24, 5,  25,
                                                   6, 26, 7, 27, 8, 28, 9, 29, 10, 30}},
      {"nothing", {}, {}, 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResultIds(rrfFuse(c.keyword, c.semantic, c.n)), c.want);
  }
}

// The two documents swap ranks between the halves, so both score 1/61 + 1/62 and the tie leaves
// them in keyword order. Document 2 has no keyword snippet, so the semantic text fills the gap;
// document 1 has one and keeps it.
TEST(RrfFuseTest, ADocumentInBothKeepsTheKeywordFieldsAndFillsAnEmptySnippet) {
  std::vector<SearchResult> fused = rrfFuse({R(1, "kw title", "<mark>kw</mark>"), R(2, "kw two", "")},
                                            {R(2, "sem two", "semantic text"), R(1, "sem title", "other")}, 20);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].Title, "kw title");
  EXPECT_EQ(fused[0].Snippet, "<mark>kw</mark>");
  EXPECT_EQ(fused[1].Title, "kw two");
  EXPECT_EQ(fused[1].Snippet, "semantic text");
}

// A vault, an AI configuration under a private configuration folder, and
// the rerank service answered by a fake DashScope over TLS.
class RerankTest : public ::testing::Test {
 protected:
  // The transport is set through a reference to something that outlives the test, so TearDown has
  // to empty it before fake_ is destroyed; otherwise a later test could call into a fake that is
  // gone.
  void SetUp() override { AIClientTransport() = fake_.Transport(); }
  void TearDown() override { AIClientTransport() = {}; }

  // Embedding and rerank on DashScope with key "sk-ds"; rerank model set.
  static AIConfig DashScope() {
    // The embedding and rerank slots get a model only. The tests expect them to resolve to the
    // platform and key that the chat slot names.
    AIConfig c;
    c.Keys.push_back(AIKey{"k1", std::string(b::kDashScope), "sk-ds"});
    c.Slots.emplace();
    c.Slots->Chat = AISlot{"own", "", std::string(b::kDashScope), "k1", "qwen3.7-plus", {}};
    c.Slots->Embed.Model = "text-embedding-v4";
    c.Slots->Rerank.Model = "gte-rerank-v2";
    return c;
  }
  void Configure(const AIConfig& cfg) {
    // The folder must exist before the file is saved into it, and 0700 leaves it to its owner
    // alone. An Error converts to true when something failed, so ASSERT_FALSE asks for success
    // here and in the tests below.
    ASSERT_FALSE(EnsureDir(secrets_.ConfigDir(), 0700));
    ASSERT_FALSE(SaveAIConfig(aiConfigPath(), cfg));
  }
  // Queues one reply for the rerank path. A test that makes several calls queues one reply for
  // each, in the order of the calls.
  void Answer(int status, const json& body) {
    FakeReply reply;
    reply.status = status;
    reply.body = body.dump();
    fake_.Script(kPath, reply);
  }
  // Builds the body of a rerank reply from (index, score) pairs, kept in the order given. An index
  // counts from 0 in the documents sent, so Hits({{2, 0.9}}) names the third one.
  static json Hits(std::initializer_list<std::pair<int, double>> hits) {
    json results = json::array();
    for (const auto& [index, score] : hits) results.push_back({{"index", index}, {"relevance_score", score}});
    return {{"output", {{"results", results}}}, {"request_id", "r1"}};
  }
  // Counts the requests to every path, embedding calls included; CallsTo in the derived fixture
  // tells them apart.
  size_t Calls() const { return fake_.Requests().size(); }

  static constexpr const char* kPath = "/api/v1/services/rerank/text-rerank/text-rerank";
  FakeLocalSecrets secrets_;
  FakeProvider fake_{{"dashscope.aliyuncs.com"}};
  // Some failures show only in the log, since the search still returns results; the tests look for
  // them here.
  ScopedLogCapture log_;
};

// Rerank is on only when embedding and rerank use the same platform, that platform offers the
// service, and there is a key for it. The case with two platforms names a key for each and must
// still be off.
TEST_F(RerankTest, ConfigAppliesOnlyWithAKeyOfTheRerankPlatform) {
  struct Case {
    const char* name;
    std::function<void(AIConfig&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"embedding and rerank on DashScope", [](AIConfig&) {}, true},
      {"no rerank model", [](AIConfig& c) { c.Slots->Rerank.Model = ""; }, false},
      {"DashScope's international site has no rerank service",
       [](AIConfig& c) {
         c.Keys[0].Base = std::string(b::kDashScopeIntl);
         c.Slots->Chat.Base = std::string(b::kDashScopeIntl);
       },
       false},
      {"rerank on DashScope, embedding on another platform",
       [](AIConfig& c) {
         c.Keys.push_back(AIKey{"k2", std::string(b::kDashScope), "sk-ds"});
         c.Keys[0] = AIKey{"k1", std::string(b::kOpenAI), "sk-oa"};
         c.Slots->Chat = AISlot{"own", "", std::string(b::kOpenAI), "k1", "gpt-4o", {}};
         c.Slots->Rerank = AISlot{"own", "", std::string(b::kDashScope), "k2", "gte-rerank-v2", {}};
       },
       false},
      {"no key for the embedding endpoint",
       [](AIConfig& c) {
         // The chat slot's key ID is emptied along with the list, so that it does not name an
         // entry that is gone.
         c.Keys.clear();
         c.Slots->Chat.KeyID = "";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the working configuration and saves its own variant over the
    // last one, so the cases do not build on one another.
    AIConfig cfg = DashScope();
    c.change(cfg);
    Configure(cfg);
    const RerankSetting s = rerankConfig();
    EXPECT_EQ(s.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(s.model, "gte-rerank-v2");
      EXPECT_EQ(s.key, "sk-ds");
    }
    // Never a call where rerank does not apply: the fused order stands.
    const size_t before = Calls();
    // Three results are enough for a rerank, so the unchanged order comes from the configuration
    // and not from the rule that leaves a single result alone.
    if (!c.ok) {
      EXPECT_EQ(ResultIds(RerankSearchResults("q", Many(1, 3))), (std::vector<uint64_t>{1, 2, 3}));
    }
    // For the working case this shows that reading the setting makes no request by itself.
    EXPECT_EQ(Calls(), before);
  }
}

// Hits are taken in the order of the reply up to the first low score. Index 2 (0.9) gives document
// 12, index 0 (0.5) gives 10, and index 1 (0.2) ends the list; index 3 is not taken although it
// scores 0.8, because it stands after the cut.
TEST_F(RerankTest, SendsTitlesAndCleanSnippetsAndTakesTheHitsInTheServicesOrder) {
  Configure(DashScope());
  Answer(200, Hits({{2, 0.9}, {0, 0.5}, {1, 0.2}, {3, 0.8}}));
  // Each entry tries one shape of text: a marked snippet with blanks around it, an empty snippet,
  // a title longer than the limit, and a default title alone.
  std::vector<SearchResult> list = {R(10, "标题一", "  前面 <mark>数据库</mark> 后面 "), R(11, "two", ""),
                                    R(12, std::string(900, 'x'), "cut"), R(13)};
  EXPECT_EQ(ResultIds(RerankSearchResults("数据库", list)), (std::vector<uint64_t>{12, 10}));

  ASSERT_EQ(Calls(), 1u);
  const FakeRequest req = fake_.Requests()[0];
  EXPECT_EQ(req.host, "dashscope.aliyuncs.com");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-ds");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  const json body = json::parse(req.body);
  EXPECT_EQ(body["model"], "gte-rerank-v2");
  EXPECT_EQ(body["input"]["query"], "数据库");
  // The text sent is title, line break and snippet, without the mark tags and the outer blanks.
  // The break falls away when there is no snippet, and the whole is cut at 800 characters, so a
  // title of 900 leaves no room for "cut".
  EXPECT_EQ(body["input"]["documents"], json({"标题一\n前面 数据库 后面", "two", std::string(800, 'x'), "doc13"}));
  // The documents need not come back, because the indexes in the reply are enough to map the hits
  // to the results.
  EXPECT_EQ(body["parameters"], json({{"top_n", 10}, {"return_documents", false}}));
}

// With the scores 0.1 and 0.05 both hits are low, yet the first is kept, so the list is not
// emptied. A reply without a usable hit and an error status both leave the input as it was.
TEST_F(RerankTest, AnswersThatCutKeepOrIgnore) {
  Configure(DashScope());
  struct Case {
    const char* name;
    int status;
    json answer;
    size_t results;
    std::vector<uint64_t> want;  // empty: the input unchanged
  };
  json ten = json::array();
  // Hit i names index 19 - i, which is document 20 - i as the IDs start at 1; the wanted list
  // therefore runs from 20 down to 11.
  for (int i = 0; i < 10; ++i) ten.push_back({{"index", 19 - i}, {"relevance_score", 0.9}});
  const Case cases[] = {
      {"all scores low: the first hit alone", 200, Hits({{1, 0.1}, {0, 0.05}}), 3, {2}},
      {"ten hits shorten twenty results",
       200,
       {{"output", {{"results", ten}}}},
       20,
       {20, 19, 18, 17, 16, 15, 14, 13, 12, 11}},
      {"only hit out of range", 200, Hits({{25, 0.9}}), 20, {}},
      {"negative index skipped", 200, Hits({{-1, 0.9}, {1, 0.7}}), 3, {2}},
      {"no results", 200, {{"output", {{"results", json::array()}}}}, 3, {}},
      {"malformed", 200, {{"output", {{"results", "nope"}}}}, 3, {}},
      {"401 with an error body", 401, {{"code", "InvalidApiKey"}, {"message", "Invalid API-key provided."}}, 3, {}},
  };
  // Queued in order: each call takes the next answer.
  for (const Case& c : cases) Answer(c.status, c.answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The IDs run from 1, so index n is document n + 1: index 1 gives document 2, and index 25
    // lies outside a list of 20.
    const std::vector<SearchResult> list = Many(1, c.results);
    const std::vector<uint64_t> want = c.want.empty() ? ResultIds(list) : c.want;
    EXPECT_EQ(ResultIds(RerankSearchResults("q", list)), want);
  }
  // The caller gets its input back on a failure, so only the log tells the two kinds apart. The
  // flags gather over all lines, as the position of a line does not matter.
  bool status_logged = false, malformed_logged = false;
  for (const std::string& line : log_.Lines()) {
    status_logged |= line.find("[llm] rerank failed after ") != std::string::npos &&
                     line.find("rerank API status 401: InvalidApiKey Invalid API-key provided.") != std::string::npos;
    malformed_logged |= line.find("rerank API malformed response: ") != std::string::npos;
  }
  EXPECT_TRUE(status_logged);
  EXPECT_TRUE(malformed_logged);
}

// The queued reply would serve a call if one were made, so the count of 0 shows that none was
// tried.
TEST_F(RerankTest, OneResultIsNotReranked) {
  Configure(DashScope());
  Answer(200, Hits({{0, 0.9}}));
  EXPECT_EQ(ResultIds(RerankSearchResults("q", {R(5)})), (std::vector<uint64_t>{5}));
  EXPECT_EQ(Calls(), 0u);
}

// The reply stalls, so the 50 ms deadline has to end the call. The test uses rerankCall directly
// because it returns the error, while RerankSearchResults answers a failure with the unchanged
// list.
TEST_F(RerankTest, ACallEndsWithItsContext) {
  Configure(DashScope());
  FakeReply stall;
  stall.stall = true;
  fake_.Script(kPath, stall);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  Result<std::vector<rerankHit>> hits = rerankCall(ctx, "m", "k", "q", 10, {"a", "b"});
  // Cancelled only after the call has returned, so the error checked below comes from the deadline
  // and not from this.
  cancel();
  ASSERT_FALSE(hits.ok());
  EXPECT_TRUE(IsError(hits.error(), ErrDeadlineExceeded()));
}

// A search with embedding and rerank on the fake DashScope, over a vault
// whose full-text half finds two documents: every model call it makes is
// one request the fake records.
class SearchContextTest : public RerankTest {
 protected:
  // The transport and the saved configuration must be in place before a search runs. Both
  // documents hold the query text, and two results are the fewest that get reranked.
  void SetUp() override {
    RerankTest::SetUp();
    Configure(DashScope());
    for (const char* path : {"a.md", "b.md"}) {
      Document d;
      d.RelPath = path;
      d.Title = path;
      Result<uint64_t> id = UpsertDoc(vault_.db(), d);
      ASSERT_TRUE(id.ok());
      ASSERT_FALSE(SyncFTS(vault_.db(), *id, path, "数据库的笔记", ""));
    }
  }
  void TearDown() override {
    // The limit lives outside the fixture, so it is reset for the tests that follow, whether or
    // not this one changed it.
    SetSemanticSearchLimitForTest(std::chrono::milliseconds(0));
    RerankTest::TearDown();
  }
  size_t CallsTo(std::string_view path) const {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const FakeRequest& r : fake_.Requests()) n += r.path == path;
    return n;
  }
  // A reply that the fake keeps back until ReleaseHeld, so that a test can act while the call is
  // under way.
  static FakeReply Held() {
    FakeReply r;
    r.hold = true;
    return r;
  }
  // A set, for tests that ask which documents came back and not how they rank.
  static std::set<std::string> Paths(const std::vector<SearchResult>& list) {
    std::set<std::string> out;
    for (const SearchResult& r : list) out.insert(r.RelPath);
    return out;
  }

  static constexpr const char* kEmbed = "/compatible-mode/v1/embeddings";
  TestVault vault_;
};

TEST_F(SearchContextTest, ALiveSearchCallsBothModels) {
  fake_.Script(kEmbed, PlainReply(200, R"({"data":[{"object":"embedding","embedding":[1,0,0]}]})"));
  Answer(200, Hits({{1, 0.9}, {0, 0.8}}));
  Result<std::vector<SearchResult>> found = Search(vault_.session(), "数据库");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(CallsTo(kEmbed), 1u);
  EXPECT_EQ(CallsTo(kPath), 1u);
}

// A context that has already ended makes the search fail instead of returning an empty list, so a
// caller can tell it from a search without hits.
TEST_F(SearchContextTest, ASearchCancelledBeforeItStartsCallsNoModel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Result<std::vector<SearchResult>> found = Search(vault_.session(), "数据库", ctx);
  EXPECT_FALSE(found.ok());
  EXPECT_EQ(Calls(), 0u);
}

// The client goes while the embedding call waits for its answer: the call
// is abandoned, the search returns without waiting for the provider, and
// the rerank is never called.
TEST_F(SearchContextTest, ASearchCancelledWhileTheSemanticHalfWaitsStopsIt) {
  fake_.Script(kEmbed, Held());
  // Queued although it must stay unused: the rerank could be answered if the search went on, so
  // the count of 0 below comes from the cancel.
  Answer(200, Hits({{1, 0.9}, {0, 0.8}}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<Result<std::vector<SearchResult>>> found;
  // Search blocks, so it runs on its own thread with its own copy of the context. The result is
  // read only after join, which orders the write before the reads.
  std::thread search([&, ctx = ctx] { found.emplace(Search(vault_.session(), "数据库", ctx)); });
  // Cancelling before the request has arrived would only repeat the test above; waiting for the
  // held call puts the cancel in the middle of it.
  ASSERT_TRUE(fake_.WaitForHeld(1));
  cancel();
  search.join();  // the held answer is still held: the search did not wait for it
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(CallsTo(kEmbed), 1u);
  EXPECT_EQ(CallsTo(kPath), 0u);
  // Released last, so that the checks above ran while the provider still owed its answer.
  fake_.ReleaseHeld();
}

// The semantic half cut by its own limit: the keyword half answers, and
// the rerank (the request is still there) orders it.
TEST_F(SearchContextTest, ACutSemanticHalfLeavesTheKeywordHalf) {
  // Must be set before the search starts. The embedding answer is held past these 200 ms, so the
  // limit and not the provider ends the semantic half.
  SetSemanticSearchLimitForTest(std::chrono::milliseconds(200));
  fake_.Script(kEmbed, Held());
  Answer(200, Hits({{1, 0.9}, {0, 0.8}}));
  Result<std::vector<SearchResult>> found = Search(vault_.session(), "数据库");
  fake_.ReleaseHeld();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Paths(*found), (std::set<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(CallsTo(kPath), 1u);
  // The caller sees a successful search, so the trace of the cut half is looked for in the log.
  bool logged = false;
  for (const std::string& line : log_.Lines()) logged |= line.find("semantic search failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Three results and a working configuration would lead to a call, so the ended context alone
// explains that none is made. Unlike Search, RerankSearchResults reports no error here and hands
// the list back in its order.
TEST_F(RerankTest, AnEndedContextMakesNoRerankCall) {
  Configure(DashScope());
  Answer(200, Hits({{1, 0.9}, {0, 0.8}}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ResultIds(RerankSearchResults("q", Many(1, 3), ctx)), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(Calls(), 0u);
}

TEST(SearchTest, KeywordHalfWithMarkedSnippets) {
  TestVault vault;
  const std::pair<const char*, const char*> docs[] = {
      {"a.md", "我们的数据库很大"},
      {"b.md", "没有这个词"},
      {"c.md", "数据库和索引"},
  };
  for (const auto& [path, text] : docs) {
    Document d;
    d.RelPath = path;
    d.Title = path;
    Result<uint64_t> id = UpsertDoc(vault.db(), d);
    ASSERT_TRUE(id.ok());
    ASSERT_FALSE(SyncFTS(vault.db(), *id, path, text, ""));
  }
  Result<std::vector<SearchResult>> found = Search(vault.session(), "数据库");
  ASSERT_TRUE(found.ok()) << found.error().message();
  std::vector<std::string> paths;
  for (const SearchResult& r : *found) {
    paths.push_back(r.RelPath);
    // The whole query must stand inside one pair of tags, not be marked piece by piece.
    EXPECT_NE(r.Snippet.find("<mark>数据库</mark>"), std::string::npos) << r.Snippet;
  }
  // Sorted because this test does not fix how the two hits rank.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "c.md"}));

  // No hit is a success with an empty list, in contrast to the failures below.
  found = Search(vault.session(), "nothing-like-this");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());

  // A closed database fails the keyword half, and so the search.
  vault.db().Close();
  EXPECT_FALSE(Search(vault.session(), "数据库").ok());
  EXPECT_FALSE(Search(VaultSession{}, "数据库").ok());
}


// A query for a name written with punctuation ranks the documents that
// hold it as written before any that hold only its plain word ("c", "net",
// "node"), alone or beside other words of the query.
TEST(SearchRankingTest, NamesWrittenWithPunctuationComeFirst) {
  ScopedTempDir config;
  // Points the configuration at an empty folder, so that no model set up on the machine adds
  // semantic hits or a rerank to the order.
  ScopedEnv home("QEL_CONFIG_HOME", config.path());
  TestVault vault;
  // The cases name documents by ID, and the IDs follow the order of insertion from 1, so a new
  // entry belongs at the end.
  const std::pair<const char*, const char*> docs[] = {
      {"cpp.md", "Modern C++ templates and move semantics."},                // 1
      {"c.md", "The C language: c is small, c is fast, c c c."},              // 2
      {"csharp.md", "Delegates in C# and LINQ."},                             // 3
      {"dotnet.md", "Web apps on .NET with ASP.NET Core."},                   // 4
      {"net.md", "A fishing net, the net income, net net net."},              // 5
      {"nodejs.md", "The event loop of Node.js explained."},                  // 6
      {"node.md", "A node of the tree, node after node, and js files."},      // 7
      {"cpp-zh.md", "学习 C++ 模板编程的笔记"},                              // 8
      {"c-zh.md", "C 盘满了，c 语言模板"},                                     // 9
  };
  for (const auto& [path, text] : docs) {
    Document d;
    d.RelPath = std::string("personal/post/") + path;
    d.Title = path;
    Result<uint64_t> id = UpsertDoc(vault.db(), d);
    ASSERT_TRUE(id.ok());
    ASSERT_FALSE(SyncFTS(vault.db(), *id, path, text, ""));
  }
  struct Case {
    const char* query;
    std::set<uint64_t> first;  // the documents holding the name, in any order
    std::set<uint64_t> after;  // those that may follow them
  } cases[] = {
      {"C++", {1, 8}, {}},
      {"c++", {1, 8}, {}},
      {"C++ 模板", {8, 1}, {9}},
      {"C#", {3}, {}},
      {".NET", {4}, {}},
      {".net core", {4}, {5}},
      {"node.js", {6}, {}},
      {"Node.js event loop", {6}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Result<std::vector<SearchResult>> found = Search(vault.session(), c.query);
    ASSERT_TRUE(found.ok()) << found.error().message();
    const std::vector<uint64_t> ids = ResultIds(*found);
    ASSERT_GE(ids.size(), c.first.size());
    // The first ranks are compared as a set, so their inner order is free. For "C++ 模板" the first
    // two IDs must be 1 and 8 in either order, and a later one may only be 9; for "C++" nothing
    // may follow.
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.begin() + static_cast<long>(c.first.size())), c.first);
    for (size_t i = c.first.size(); i < ids.size(); ++i) EXPECT_TRUE(c.after.contains(ids[i])) << ids[i];
  }
}

// The Chinese benchmark corpus, when it is at hand.
std::string ZhWeeklyCorpus() {
  std::vector<std::string> dirs;
  if (const char* d = std::getenv("QEL_CORPUS_DIR")) dirs.emplace_back(d);
  dirs.push_back(std::string(QEL_SOURCE_DIR) + "/../shared/bench");
  dirs.push_back(std::string(QEL_SOURCE_DIR) + "/../../shared/bench");
  for (const std::string& d : dirs) {
    if (std::filesystem::exists(d + "/corpus-zh-weekly.tar.gz")) return d + "/corpus-zh-weekly.tar.gz";
  }
  return "";
}

// Without an embedding model the ranking is the keyword half's: for idioms,
// which the segmenter cuts into common words, for a single word and for a
// mixed query, the documents holding the query as typed rank before all
// others, each once.
TEST(SearchRankingTest, DocumentsHoldingTheQueryComeFirst) {
  const std::string tarball = ZhWeeklyCorpus();
  if (tarball.empty()) GTEST_SKIP() << "corpus-zh-weekly.tar.gz not found";
  ScopedTempDir config;
  ScopedEnv home("QEL_CONFIG_HOME", config.path());
  TestVault vault;
  const std::string post = vault.Full("personal/post");
  std::filesystem::create_directories(post);
  ASSERT_EQ(std::system(("tar -xzf '" + tarball + "' -C '" + post + "'").c_str()), 0);
  std::map<uint64_t, std::pair<std::string, std::string>> texts;  // id -> title, text
  // Loads the .md files in one transaction. An error from one file leaves the lambda at once and
  // fails the test, so the ranking is not checked on part of the corpus.
  ASSERT_FALSE(vault.db().WithTransaction([&]() -> Error {
    for (const auto& e : std::filesystem::recursive_directory_iterator(post)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      Result<std::string> text = ReadFile(e.path().string());
      if (!text.ok()) return text.error();
      Document doc;
      doc.RelPath = std::filesystem::relative(e.path(), vault.root()).generic_string();
      doc.Title = e.path().stem().string();
      doc.Category = "personal";
      Result<uint64_t> id = UpsertDoc(vault.db(), doc);
      if (!id.ok()) return id.error();
      if (Error err = SyncFTS(vault.db(), *id, doc.Title, *text, "")) return err;
      // The text is kept beside the index, so that the expected documents are found by plain
      // comparison and not by the search under test.
      texts[*id] = {doc.Title, *text};
    }
    return Error();
  }));
  // Catches an archive that unpacked to little or nothing, with which the ranking checks would
  // prove nothing.
  ASSERT_GT(texts.size(), 400u);

  for (const char* q : {"与众不同", "不可思议", "显而易见", "众所周知", "数据库", "AI 模型"}) {
    SCOPED_TRACE(q);
    // Han text is held where it stands; a query with Latin letters as the
    // tokenizer folds it (case, blanks and punctuation between the scripts).
    const bool han_only = std::string_view(q).find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string_view::npos;
    const std::string fq = FoldForPhrase(q);
    auto holds = [&](const std::string& t) {
      return han_only ? t.find(q) != std::string::npos : HoldsFoldedPhrase(FoldForPhrase(t), fq);
    };
    std::set<uint64_t> holding;
    for (const auto& [id, doc] : texts) {
      if (holds(doc.first) || holds(doc.second)) holding.insert(id);
    }
    // With no document holding the query, the loop over the first ranks would check nothing.
    ASSERT_FALSE(holding.empty());
    Result<std::vector<SearchResult>> found = Search(vault.session(), q);
    ASSERT_TRUE(found.ok()) << found.error().message();
    const std::vector<uint64_t> ids = ResultIds(*found);
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());  // each once
    // If more documents hold the query than kSearchLimit, only that many ranks can be checked; if
    // fewer do, the ranks after them are free.
    const size_t first = std::min<size_t>(holding.size(), kSearchLimit);
    ASSERT_GE(ids.size(), first);
    for (size_t i = 0; i < first; ++i) EXPECT_TRUE(holding.contains(ids[i])) << "rank " << i + 1;
  }
}
// A save leaves its full-text rows to be written after its reply; a search
// right after it still finds the saved text and not the text it replaced,
// by word and by part of a word, and the link it added is a backlink.
TEST(SaveThenSearchTest, ASearchRightAfterASaveFindsTheSavedTextAndNotTheOld) {
  TestVault vault("save_search_test");
  const std::string rel = "personal/post/plan.md";
  ASSERT_FALSE(SaveDoc(vault.session(), rel, "# Plan\nthe zeppelin budget\n"));
  // Runs between the two saves, so that the old text has already been through a search when it is
  // replaced. Only success is asked for here.
  ASSERT_TRUE(Search(vault.session(), "zeppelin").ok());
  ASSERT_FALSE(SaveDoc(vault.session(), rel, "# Plan\nthe quarterly Marmelade review\n"));
  // Each index is asked once for the new text and once for the old. "armelad" lies inside
  // "Marmelade" and "ppeli" inside "zeppelin", so neither is a word that the text holds by itself.
  const struct {
    const char* query;
    bool found;
  } cases[] = {
      {"quarterly", true},  // the word index
      {"zeppelin", false},
      {"armelad", true},  // the substring index
      {"ppeli", false},
  };
  for (const auto& c : cases) {
    Result<std::vector<SearchResult>> hits = Search(vault.session(), c.query);
    ASSERT_TRUE(hits.ok()) << c.query << ": " << hits.error().message();
    const bool found =
        std::any_of(hits->begin(), hits->end(), [&](const SearchResult& r) { return r.RelPath == rel; });
    EXPECT_EQ(found, c.found) << c.query;
  }
  // The link names personal/post/plan.md without folder or extension, and the backlink is asked
  // for directly after the save.
  ASSERT_FALSE(SaveDoc(vault.session(), "personal/post/other.md", "# Other\nsee [[plan]]\n"));
  Result<std::optional<std::vector<BacklinkDoc>>> back = Backlinks(vault.session(), rel, 0);
  // The result wraps an optional list, so both layers are checked before the list is read.
  ASSERT_TRUE(back.ok() && back->has_value());
  ASSERT_EQ((*back)->size(), 1u);
  EXPECT_EQ((**back)[0].RelPath, "personal/post/other.md");
  // Saves leave work that goes on after their reply, so it is stopped while the vault still
  // exists.
  stopDocMetaWork(vault.session());
}

}  // namespace
}  // namespace qel
