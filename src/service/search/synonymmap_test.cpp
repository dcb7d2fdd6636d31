/*
 * Checks the synonym sweep from the outside: a test fills a temporary vault with tags, scripts the
 * answers of a fake chat server, runs the sweep, then compares the requests sent, the lines logged
 * and the rows stored. Answers are used up in call order, so they must be scripted before the
 * sweep that needs them, and their positions have to match the batch boundaries. The folding rules
 * are tested apart from this, by calling the assignment function directly with no vault or server.
 */
#include "service/search/synonymmap.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/format.h"
#include "models/conversation.h"
#include "service/search/chunkindex_test_env.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;
constexpr char kSynChatPath[] = "/v1/chat/completions";

// The content goes in as a JSON string, so the groups reach the sweep as text it must parse a
// second time. That lets a test answer with fenced or malformed content inside a well-formed
// reply.
FakeReply SynAnswer(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
                         {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
  return PlainReply(200, body.dump());
}
// A valid answer that folds nothing: each key of the batch still gets a row, as its own canonical.
const FakeReply kSynNoGroups = SynAnswer(R"({"groups":[],"aspects":[]})");
// A failed call costs one request: the call counts in the tests below leave no room for a retry.
const FakeReply kSynFailed = PlainReply(400, R"({"error":{"message":"bad"}})");

struct SynCall {
  std::string model, system, user;
};

// The stored columns a test compares. The creation time is left out because it differs from run to
// run.
struct SynRow {
  std::string canonical, aspect, model;
  bool operator==(const SynRow&) const = default;
};

class SynonymSweepTest : public ChunkIndexTestBase {
 protected:
  // The vault must be the current one before a sweep, which otherwise stops without asking
  // anything.
  void SetUp() override {
    ChunkIndexTestBase::SetUp();
    vault_.MakeCurrent();
  }
  void AddTags(const std::string& rel, const std::string& tags) {
    Document d;
    d.RelPath = rel;
    d.Tags = tags;
    ASSERT_TRUE(UpsertDoc(vault_.db(), d).ok());
  }
  // n terms named prefix + a zero-padded number, in one document.
  void AddNumbered(const std::string& prefix, int n, size_t width = 4) {
    std::string tags;
    for (int i = 0; i < n; ++i) {
      std::string num = std::to_string(i);
      // With width 3, number 7 gives "007". The padding makes byte order equal to numeric order,
      // which the batch boundaries in the tests rely on. The min keeps the unsigned subtraction
      // from wrapping when the number is longer than the width.
      tags += (i ? "," : "") + prefix + std::string(width - std::min<size_t>(width, num.size()), '0') + num;
    }
    AddTags("personal/post/" + prefix + ".md", tags);
  }
  // The default tag is that of the fixture's chat model, so seeded terms count as processed.
  // Another tag makes them rows of a different model, and the next sweep becomes a full run.
  void Seed(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& tag = "chat-m@v3") {
    std::vector<SynonymMap> rows;
    for (const auto& [t, c] : pairs) rows.push_back(SynonymMap{t, c, "", tag, {}});
    ASSERT_FALSE(UpsertSynonymMap(vault_.db(), rows));
  }
  std::vector<SynCall> Calls() const {
    std::vector<SynCall> out;
    for (const FakeRequest& r : fake_.Requests()) {
      // Requests to other paths are passed over, so indexes and counts refer to chat calls alone,
      // in the order they were made.
      if (r.path != kSynChatPath) continue;
      json body = json::parse(r.body);
      SynCall c{body["model"].get<std::string>(), "", ""};
      for (const json& m : body["messages"]) {
        (m["role"] == "system" ? c.system : c.user) = m["content"].get<std::string>();
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  std::map<std::string, SynRow> Rows() const {
    std::map<std::string, SynRow> out;
    const std::vector<SynonymMap> rows = ListSynonymMap(vault_.db()).value();
    for (const SynonymMap& r : rows) out[r.TermKey] = {r.CanonicalKey, r.AspectOf, r.Model};
    return out;
  }
  // Counts newlines. A prompt that lists concepts has four lines besides its terms: the concept
  // heading, the concepts, a blank line and the term heading. Hence the "- 4" in the tests, which
  // leaves the batch size.
  static size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }
  void Sweep(bool full = false) { sweepSynonymMap(Context::Background(), vault_.session(), full); }
};

// "Solo" and "solo" share a key while "x" and "123" are not kept, so the first sweep sees one term
// and has nothing to group.
TEST_F(SynonymSweepTest, VocabularyModelAndTag) {
  // A single distinct key: nothing at all.
  AddTags("personal/post/a.md", "Solo, solo, x, 123");
  {
    ScopedLogCapture logs;
    Sweep();
    EXPECT_FALSE(Logged(logs, "[synonym]"));
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Rows().empty());

  // "RAG" and "rag" are one key; the conversation's form is met last.
  AddTags("personal/post/b.md", "RAG, Vector");
  Conversation c;
  c.UUID = "u1";
  c.Topics = "rag";
  ASSERT_FALSE(InsertConversation(vault_.db(), c));
  // The mixed-case name shows that the "deepseek" prefix is matched without regard to case. The
  // rows below are tagged with the model asked, not the one configured.
  ai_.Write("api_base: " + fake_.BaseURL() + "\napi_key: sk-test\nmodel: DeepSeek-v4-flash\n");
  fake_.Script(kSynChatPath, kSynNoGroups);
  Sweep();
  ASSERT_EQ(Calls().size(), 1u);
  const SynCall call = Calls()[0];
  EXPECT_EQ(call.model, "deepseek-v4-pro");
  // Terms are listed in key order but in their written form, so "Vector" comes last by its key
  // "vector". With no concepts yet, the prompt starts directly at the term heading.
  EXPECT_EQ(call.user, "待归类的词：\nrag\nsolo\nVector\n");
  EXPECT_TRUE(call.system.starts_with("你是个人知识库的标签归一化助手"));
  EXPECT_TRUE(call.system.ends_with("The identity, aspect and JSON rules above remain unchanged."));
  const SynRow self = {"", "", "deepseek-v4-pro@v3"};
  std::map<std::string, SynRow> want = {{"rag", self}, {"solo", self}, {"vector", self}};
  for (auto& [k, r] : want) r.canonical = k;
  EXPECT_EQ(Rows(), want);

  // Everything processed: nothing asked again.
  Sweep();
  EXPECT_EQ(Calls().size(), 1u);
}

// Names in an answer are trimmed and lower-cased before they are looked up, so " Kubernetes "
// finds the existing concept. That concept gets no row here because it is not in the batch, and
// neither does "ghost". A batch key that no group mentions, such as "mysql", becomes its own
// canonical; its aspects "redis" (unknown) and "mysql" (itself) are both dropped.
TEST(SynonymAssignTest, Cases) {
  const std::set<std::string> existing = {"kubernetes", "数据库"};
  struct Case {
    const char* name;
    std::vector<SynGroup> groups;
    std::vector<SynAspect> aspects;
    Strings batch;
    // key -> canonical, aspect
    std::map<std::string, std::pair<std::string, std::string>> want;
  } cases[] = {
      {"canonical outside every set: the shortest, Latin first",
       {{"客服系统", {"智能客服", "AI客服"}}},
       {},
       {"ai客服", "智能客服"},
       {{"ai客服", {"ai客服", ""}}, {"智能客服", {"ai客服", ""}}}},
      {"an existing concept among the members takes the new keys",
       {{"nope", {"K8s", " Kubernetes ", "kube"}}},
       {},
       {"k8s", "kube"},
       {{"k8s", {"kubernetes", ""}}, {"kube", {"kubernetes", ""}}}},
      {"a single member folds into an existing canonical",
       {{"Kubernetes", {"k8s"}}, {"ghost", {"ghost"}}},
       {},
       {"k8s", "mysql"},
       {{"k8s", {"kubernetes", ""}}, {"mysql", {"mysql", ""}}}},
      {"aspects: of a folded term or an unknown subject dropped",
       {{"k8s", {"k8s", "kube"}}},
       {{"kube", "数据库"}, {"数据库迁移", " 数据库 "}, {"mysql", "redis"}, {"mysql", "mysql"}},
       {"k8s", "kube", "数据库迁移", "mysql"},
       {{"k8s", {"k8s", ""}},
        {"kube", {"k8s", ""}},
        {"数据库迁移", {"数据库迁移", "数据库"}},
        {"mysql", {"mysql", ""}}}},
  };
  for (const Case& c : cases) {
    // The known set starts from the existing concepts and gains the batch keys on the next line;
    // no case has further vocabulary keys.
    SynonymKeySets keys{existing, std::set<std::string>(c.batch.begin(), c.batch.end()), existing};
    keys.known.insert(keys.batch.begin(), keys.batch.end());
    const std::vector<SynonymMap> rows = assignSynonymGroups(c.groups, c.aspects, keys, c.batch, "m@v3", NowUTC());
    std::map<std::string, std::pair<std::string, std::string>> got;
    // The map sorts its keys and would hide a duplicate row, so the order is recorded separately
    // and compared with the batch.
    Strings order;
    for (const SynonymMap& r : rows) {
      got[r.TermKey] = {r.CanonicalKey, r.AspectOf};
      order.push_back(r.TermKey);
      EXPECT_EQ(r.Model, "m@v3");
    }
    EXPECT_EQ(order, c.batch) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(appendUniqueSorted({"a", "c"}, "b"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(appendUniqueSorted({"a", "c"}, "c"), (Strings{"a", "c"}));
}

TEST_F(SynonymSweepTest, IncrementalBatchesListTheConceptsMade) {
  AddTags("personal/post/k.md", "Kubernetes, k8s, PostgreSQL, pg");
  Seed({{"k8s", "kubernetes"}, {"kubernetes", "kubernetes"}, {"pg", "postgresql"}, {"postgresql", "postgresql"}});
  AddNumbered("T", 400, 3);
  // The answer is wrapped in a Markdown code fence, which the parser has to accept.
  fake_.Script(kSynChatPath, SynAnswer(R"(```json
{"groups":[{"canonical":"T000","members":["T000","T001"]}],"aspects":[{"term":"T002","of":"Kubernetes"}]}
```)"));
  fake_.Script(kSynChatPath, kSynNoGroups);
  ScopedLogCapture logs;
  Sweep();
  // Four seeded terms are already processed, leaving 400 for batches of 160, 160 and 80. Their two
  // concepts are kubernetes and postgresql.
  EXPECT_TRUE(Logged(logs, "[synonym] incremental: 400 new term(s), 2 existing concept(s), call=chat-m tag=chat-m@v3"));
  EXPECT_TRUE(Logged(logs, "[synonym] batch=160 terms → 1 group(s), 1 folded, 1 aspect(s)"));
  EXPECT_TRUE(Logged(logs, "[synonym] incremental done"));
  const std::vector<SynCall> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string head = "已有概念代表词（新词若与其中某个指向同一概念，就把该代表词作为 canonical）：\n";
  EXPECT_TRUE(calls[0].user.starts_with(head + "Kubernetes、PostgreSQL、\n\n待归类的词：\nT000\nT001\n"));
  // T000 is listed from the second call on because T001 was folded into it. T002 is not: it stands
  // for no other term, even though it has an aspect.
  for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(calls[i].user.starts_with(head + "Kubernetes、PostgreSQL、T000、\n\n"));
  EXPECT_EQ(Lines(calls[0].user) - 4, 160u);
  EXPECT_EQ(Lines(calls[1].user) - 4, 160u);
  EXPECT_EQ(Lines(calls[2].user) - 4, 80u);
  const std::map<std::string, SynRow> rows = Rows();
  EXPECT_EQ(rows.size(), 404u);
  EXPECT_EQ(rows.at("t001"), (SynRow{"t000", "", "chat-m@v3"}));
  EXPECT_EQ(rows.at("t002"), (SynRow{"t002", "kubernetes", "chat-m@v3"}));
}

// The vocabulary is 3 + 158 + 1839 = 2000 terms, hence 13 calls: twelve batches of 160 and one of
// 80. A 14th call then merges the concepts that separate batches made.
TEST_F(SynonymSweepTest, LargeFullRunBatchesMergesAndLeavesFailedKeys) {
  // Batch 1: k8s, kubectl, kubed000..157; batch 2 starts with kubernetes.
  AddTags("personal/post/k.md", "k8s, kubectl, kubernetes");
  AddNumbered("kubed", 158, 3);
  AddNumbered("z", 1839);
  Seed({{"stale", "old"}}, "other@v3");
  fake_.Script(kSynChatPath, SynAnswer(R"({"groups":[{"canonical":"k8s","members":["k8s","kubectl"]}]})"));
  fake_.Script(kSynChatPath, SynAnswer(R"({"groups":[{"canonical":"kubernetes","members":["kubernetes","z0000"]}]})"));
  // Fails the third batch, z0159 to z0318: the second holds kubernetes and z0000 to z0158.
  fake_.Script(kSynChatPath, kSynFailed);
  for (int i = 0; i < 10; ++i) fake_.Script(kSynChatPath, kSynNoGroups);
  // Answers the merge call. The first batch had folded kubectl into k8s, so once k8s joins
  // kubernetes, kubectl must be moved along too, or it would point at a key that is no longer a
  // canonical.
  fake_.Script(kSynChatPath, SynAnswer(R"({"groups":[{"canonical":"Kubernetes","members":["k8s","kubernetes"]}]})"));
  fake_.Script(kSynChatPath, kSynNoGroups);
  {
    ScopedLogCapture logs;
    Sweep(true);
    EXPECT_TRUE(Logged(logs, "[synonym] vocabulary 2000 > 1500: batching the full re-cluster"));
    EXPECT_TRUE(Logged(logs, "[synonym] cluster call failed (batch=160 terms): "));
    // 2000 terms less the failed 160 leave 1840 rows. The three folded terms are k8s, kubectl and
    // z0000.
    EXPECT_TRUE(Logged(logs, "[synonym] full clustering done: 1840 row(s), 3 term(s) folded"));
  }
  std::vector<SynCall> calls = Calls();
  ASSERT_EQ(calls.size(), 14u);
  EXPECT_TRUE(calls[1].user.find("k8s、\n\n") != std::string::npos);
  EXPECT_EQ(calls[13].user, "待归类的词：\nk8s\nkubernetes\n");
  std::map<std::string, SynRow> rows = Rows();
  EXPECT_EQ(rows.size(), 1840u);  // the old table is gone, the failed batch has no rows
  for (const char* k : {"k8s", "kubectl", "kubernetes"}) EXPECT_EQ(rows.at(k).canonical, "kubernetes") << k;
  EXPECT_EQ(rows.at("z0000").canonical, "kubernetes");
  EXPECT_EQ(rows.at("kubed000").canonical, "kubed000");
  EXPECT_FALSE(rows.count("z0159"));
  EXPECT_FALSE(rows.count("z0318"));
  EXPECT_TRUE(rows.count("z0319"));

  // The next open clusters the failed batch's keys.
  Sweep();
  calls = Calls();
  ASSERT_EQ(calls.size(), 15u);
  EXPECT_TRUE(calls[14].user.find("kubernetes、\n\n待归类的词：\nz0159\n") != std::string::npos);
  EXPECT_EQ(Lines(calls[14].user) - 4, 160u);
  EXPECT_EQ(Rows().size(), 2000u);
}

TEST_F(SynonymSweepTest, FailedFullRunsLeaveTheTable) {
  // 800 terms stay under the batching limit, so the whole vocabulary goes out in one call and a
  // single failure leaves no rows to store.
  AddNumbered("w", 800);
  Seed({{"stale", "old"}}, "other@v3");
  const std::map<std::string, SynRow> before = Rows();

  // The single call fails: the next open tries a full run again.
  fake_.Script(kSynChatPath, kSynFailed);
  {
    ScopedLogCapture logs;
    Sweep();
    EXPECT_TRUE(Logged(logs, "[synonym] full clustering produced no rows (call/parse failed); map unchanged"));
  }
  EXPECT_EQ(Rows(), before);

  // An answer that is no JSON.
  fake_.Rescript(kSynChatPath, SynAnswer("sorry, no"));
  {
    ScopedLogCapture logs;
    Sweep();
    EXPECT_TRUE(Logged(logs, "[synonym] parse failed (batch=800, raw_len=9): "));
    EXPECT_TRUE(Logged(logs, "head=\"sorry, no\" tail=\"sorry, no\""));
  }
  EXPECT_EQ(Rows(), before);

  // The store fails after the clear: the old rows come back.
  ASSERT_TRUE(vault_.db()
                  .Exec("CREATE TRIGGER boom BEFORE INSERT ON synonym_map WHEN NEW.term_key = 'w0799' "
                        "BEGIN SELECT RAISE(ABORT, 'boom'); END")
                  .ok());
  // The answer is good this time, so the run gets as far as storing. The trigger rejects w0799,
  // the last key in order, and the clear must be undone together with the inserts.
  fake_.Rescript(kSynChatPath, kSynNoGroups);
  {
    ScopedLogCapture logs;
    Sweep();
    EXPECT_TRUE(Logged(logs, "[synonym] store failed: "));
  }
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(Calls().size(), 3u);
}

// A map that cannot be read is never taken for an empty one: nothing is
// asked (the new terms would become concepts of their own).
TEST_F(SynonymSweepTest, AMapThatCannotBeReadAsksNothing) {
  AddTags("personal/post/a.md", "alpha, beta, gamma");
  Seed({{"alpha", "alpha"}, {"beta", "alpha"}});  // gamma is new
  // Spoils one row's time so that reading the concepts fails. The new term matters: without it the
  // sweep would have nothing to ask anyway, and the empty call list would prove nothing.
  ASSERT_TRUE(vault_.db().Exec("UPDATE synonym_map SET created_at = 'not a time' WHERE term_key = 'beta'").ok());
  ScopedLogCapture logs;
  Sweep();
  EXPECT_TRUE(Logged(logs, "[synonym] read existing concepts failed: "));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SynonymSweepTest, RunOfAClosedVaultWritesNothing) {
  AddTags("personal/post/a.md", "alpha, beta");
  FakeReply held = kSynNoGroups;
  held.hold = true;
  fake_.Script(kSynChatPath, held);
  // The sweep blocks on the held reply, so it needs its own thread.
  std::thread run([&] { Sweep(true); });
  // Waiting here makes sure the run has passed its check of the current vault and is inside the
  // call before the vault is switched.
  ASSERT_TRUE(fake_.WaitForHeld(1));
  TestVault next("qel_next_vault");
  next.MakeCurrent();  // the rebuild's vault closed, another one opened
  fake_.ReleaseHeld();
  run.join();
  // The answer arrived and was valid, yet neither the old vault nor the new one may receive its
  // rows.
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(ListSynonymMap(next.db()).value().empty());
  // Nor does a run start for a session that is no longer current.
  Sweep(true);
  EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
}  // namespace qel
