/*
 * Runs the real queue and worker threads against a temporary vault, with the model calls,
 * embedding and timers replaced by fakes. A test saves documents, arms work by a sweep, a schedule
 * or a direct enqueue, moves the fake clock and waits for the jobs to end. It then reads the rows,
 * whose meta_hash and vec_hash tell what was made or which failure was marked. Time moves only
 * when a test advances it, but jobs run on real threads, so results are read after the wait for
 * idle.
 */
#include "service/documents/docmeta.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_timers.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "models/chunk.h"
#include "models/document.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/llm.h"
#include "service/ai/openai_client.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/document_test_support.h"
#include "service/vault/test_vault.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // sanitizer/allocator_interface.h
#endif

namespace qel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The model and embedding calls, answering as the test scripts them. With
// `gated`, every summary call waits for a permit.
struct FakeAI {
  // Guards the fields below, which worker threads read and change. Tests that set a field without
  // it do so while no job is running.
  std::mutex mu;
  std::condition_variable cv;
  Error summary_error;
  Error chunk_error;
  Error caption_failure;
  int captions = 0;
  bool embedding = false;
  bool summaries = true;  // a chat model is configured
  std::string config_id = "cfg1";
  bool gated = false;
  int permits = 0;
  int waiting = 0;
  std::vector<std::string> summary_titles;
  std::vector<uint64_t> chunk_docs;

  Result<SummaryAndTags> Summary(const Context& ctx, std::string_view title, std::string_view /*text*/) {
    std::unique_lock<std::mutex> lock(mu);
    // Recorded before the gate, so a call that is still blocked already counts as begun.
    summary_titles.emplace_back(title);
    if (gated) {
      ++waiting;
      cv.notify_all();
      // The wait does not watch the context: a gated call of a closed vault still needs a permit
      // before it can return.
      cv.wait(lock, [&] { return permits > 0; });
      --permits;
      --waiting;
      cv.notify_all();
    }
    // Checked after the gate, so a call whose vault was closed or whose time ran out while it
    // waited reports that instead of the scripted answer.
    if (ctx.Done()) return ctx.Err();
    if (summary_error) return summary_error;
    return SummaryAndTags{"summary of " + std::string(title), "ai1,ai2"};
  }
  void WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waiting == n; });
  }
  // Until `n` summary calls have begun. Unlike the number waiting, which a
  // released call leaves unchanged until its thread runs, the count only
  // grows, so a wait on it cannot be satisfied too early.
  void WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return static_cast<int>(summary_titles.size()) >= n; });
  }
  void Release(int n) {
    std::lock_guard<std::mutex> lock(mu);
    // Permits add up: those not used now let later calls pass without waiting.
    permits += n;
    cv.notify_all();
  }
  int SummaryCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(summary_titles.size());
  }
};

bool LoggedLine(const ScopedLogCapture& log, std::string_view text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class DocMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_.MakeCurrent();
    DocMetaDeps deps = DefaultDocMetaDeps();
    deps.generate_summary = [this](const Context& ctx, const VaultSession&, std::string_view title,
                                   std::string_view text) { return ai_.Summary(ctx, title, text); };
    deps.inline_captions = [this](const Context&, const VaultSession&, std::string_view text) {
      std::lock_guard<std::mutex> lock(ai_.mu);
      return CaptionedText{std::string(text), ai_.captions, ai_.caption_failure};
    };
    deps.sync_chunks = [this](const Context&, const VaultSession& session, uint64_t id, std::string_view,
                              std::string_view, std::string_view hash) {
      std::lock_guard<std::mutex> lock(ai_.mu);
      ai_.chunk_docs.push_back(id);
      if (ai_.chunk_error) return ai_.chunk_error;
      // The fake takes the place of the whole vector step, so it also writes the hash that marks
      // the vectors as made. Without it the document would stay due and be taken again by the next
      // sweep.
      return UpdateDocVecHash(*session.db, id, "v3:" + std::string(hash));
    };
    deps.embedding_enabled = [this] {
      std::lock_guard<std::mutex> lock(ai_.mu);
      return ai_.embedding;
    };
    deps.summary_enabled = [this] {
      std::lock_guard<std::mutex> lock(ai_.mu);
      return ai_.summaries;
    };
    deps.ai_config_identity = [this] {
      std::lock_guard<std::mutex> lock(ai_.mu);
      return ai_.config_id;
    };
    deps.start_timer = [this](milliseconds d, std::function<void()> fn) { return timers_.Start(d, std::move(fn)); };
    SetDocMetaDepsForTest(std::move(deps));
  }
  void TearDown() override {
    // The order matters. A call still at the gate would keep the wait for idle from returning, so
    // permits come first. The fakes capture this fixture, so they are replaced only after the jobs
    // have ended.
    ai_.Release(1000);
    WaitDocMetaIdleForTest();
    stopDocMetaWork(vault_.session());
    SetDocMetaDepsForTest(DefaultDocMetaDeps());
  }

  Document Save(const std::string& rel, const std::string& text) { return SavedDoc(vault_.session(), rel, text); }
  Document Row(const std::string& rel) { return DocRow(vault_.db(), rel); }
  // One sweep and its timers, then the jobs to their end.
  void SweepAndRun() {
    SweepStaleDocMeta(vault_.session());
    // Exactly the delay of a sweep; the timers fire here and queue the jobs, which then run on the
    // worker threads.
    timers_.Advance(seconds(30));
    WaitDocMetaIdleForTest();
  }
  void Schedule(const Document& d) { scheduleDocMetaAfter(vault_.session(), d.ID, seconds(1)); }

  TestVault vault_{"docmeta_test"};
  FakeTimers timers_;
  FakeAI ai_;
};

TEST_F(DocMetaTest, ASweptDocumentGetsSummaryTagsVectorsAndItsFullTextTags) {
  ai_.embedding = true;
  const Document d = Save("personal/post/a.md", "# Alpha\nbody");
  ASSERT_TRUE(UpdateManualTags(vault_.db(), d.ID, "mine").ok());
  SweepStaleDocMeta(vault_.session());
  EXPECT_EQ(DocMetaPendingForTest(vault_.session()), 1u);
  // One second short of the sweep's delay, so nothing may have been queued yet.
  timers_.Advance(seconds(29));
  WaitDocMetaIdleForTest();
  EXPECT_EQ(ai_.SummaryCalls(), 0);
  timers_.Advance(seconds(1));
  WaitDocMetaIdleForTest();
  const Document after = Row("personal/post/a.md");
  EXPECT_EQ(after.Summary, "summary of Alpha");
  // The manual tag "mine" is not mixed into the tags the model made.
  EXPECT_EQ(after.Tags, "ai1,ai2");
  EXPECT_EQ(after.MetaHash, d.ContentHash);
  EXPECT_EQ(after.VecHash, "v3:" + d.ContentHash);
  // Finding the document by a generated tag shows that the job brought the full-text index up to
  // date along with the row.
  Result<std::vector<FtsHit>> hits = SearchFTS(vault_.db(), "ai2", {}, 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  // Nothing stale is left: the next sweep arms nothing.
  SweepAndRun();
  EXPECT_EQ(ai_.SummaryCalls(), 1);
}

TEST_F(DocMetaTest, TheSweepArmsOnlyDueDocumentsAndNothingWithoutAModel) {
  // One document per state of its hashes; the sweep arms a timer per
  // document it finds due.
  const Document fresh = Save("personal/post/fresh.md", "fresh");
  const Document made = Save("personal/post/made.md", "made");
  const Document no_vectors = Save("personal/post/novec.md", "no vectors");
  const Document cooling = Save("personal/post/cooling.md", "cooling");
  const Document cooled = Save("personal/post/cooled.md", "cooled");
  const Document refused = Save("personal/post/refused.md", "refused");
  const Document waiting = Save("personal/post/waiting.md", "waiting");
  // Puts a document into a chosen state by writing both hashes directly. An empty vec_hash means
  // that no vectors were made for it.
  auto mark = [&](const Document& d, const std::string& meta, const std::string& vec) {
    ASSERT_FALSE(UpdateDocMeta(vault_.db(), d.ID, "", "", meta));
    ASSERT_FALSE(UpdateDocVecHash(vault_.db(), d.ID, vec));
  };
  mark(made, made.ContentHash, "v3:" + made.ContentHash);
  mark(no_vectors, no_vectors.ContentHash, "");
  mark(cooling, "cooldown:2:" + cooling.ContentHash, "");
  mark(cooled, "cooldown:3:" + cooled.ContentHash, "");
  mark(refused, "permanent:" + refused.ContentHash, "");
  mark(waiting, "config:cfg1:" + waiting.ContentHash, "");
  // Two failures leave a document due and three hold it back, so cooling is listed and cooled is
  // not. The marks in meta_hash also hold back the vectors: cooled, refused and waiting have an
  // empty vec_hash and still do not appear under "embeddings only". Under cfg2 the mark of waiting
  // names another configuration, which makes it due again.
  const struct {
    const char* name;
    bool summaries, vectors;
    std::string config;
    std::vector<uint64_t> due;
  } cases[] = {
      {"no model", false, false, "cfg1", {}},
      {"chat model", true, false, "cfg1", {fresh.ID, cooling.ID}},
      {"embeddings only", false, true, "cfg1", {fresh.ID, no_vectors.ID, cooling.ID}},
      {"both", true, true, "cfg1", {fresh.ID, no_vectors.ID, cooling.ID}},
      {"another configuration", true, false, "cfg2", {fresh.ID, cooling.ID, waiting.ID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(ai_.mu);
      ai_.summaries = c.summaries;
      ai_.embedding = c.vectors;
      ai_.config_id = c.config;
    }
    ScopedLogCapture log;
    SweepStaleDocMeta(vault_.session());
    EXPECT_EQ(DocMetaPendingForTest(vault_.session()), c.due.size());
    // Both sides are truth values: the line must be logged when something is due and must be
    // absent when nothing is.
    EXPECT_EQ(LoggedLine(log, Sprintf("stale doc-meta sweep: %d document(s) scheduled", c.due.size())),
              !c.due.empty());
    // Asks the database the same question directly, with the marks that hold a document back given
    // as prefixes. This checks which documents are due, where the pending count shows only how
    // many.
    Result<std::vector<uint64_t>> ids = ListDocIDsMetaDue(
        vault_.db(), c.summaries, c.vectors, "v3:", {"permanent:", "cooldown:3:", "config:" + c.config + ":"});
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, c.due);
    // Drops what this case armed, so that the count of the next case starts from zero.
    stopDocMetaWork(vault_.session());
  }
}

// The open's sweep of a vault whose documents are all due (an AI provider
// set up for the first time): it holds the ids, not a timer and a job per
// document (those were ~400 bytes each, 40 MB at 100,000 documents), and
// its documents are still each taken once, by the five workers together.
TEST_F(DocMetaTest, ASweepOfAWholeVaultHoldsItsIdsAndEachDocumentRunsOnce) {
  constexpr int kDue = 20000;
  ASSERT_FALSE(vault_.db().WithTransaction([&] {
    for (int i = 0; i < kDue; ++i) {
      Document d;
      d.RelPath = "personal/post/d" + std::to_string(i) + ".md";
      // These rows have a hash but no file, so their jobs end before any model call. That keeps
      // the run short and leaves only the two saved documents to reach the fake.
      d.ContentHash = "h" + std::to_string(i);
      if (Result<uint64_t> id = UpsertDoc(vault_.db(), d); !id.ok()) return id.error();
    }
    return Error();
  }));
  const Document a = Save("personal/post/a.md", "# Alpha\nbody");
  const Document b = Save("personal/post/b.md", "# Beta\nbody");
  Schedule(a);  // armed on its own as well: still made once
#if defined(__SANITIZE_ADDRESS__)
  const int64_t before = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#endif
  SweepStaleDocMeta(vault_.session());
#if defined(__SANITIZE_ADDRESS__)
  const int64_t grown = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()) - before;
  EXPECT_LT(grown, int64_t{kDue} * 32) << "the sweep holds " << grown / kDue << " bytes a document";
#endif
  // The sweep holds the 20,000 rows plus a and b, and the timer armed for a alone is the third
  // extra: a counts twice until its work is taken.
  EXPECT_EQ(DocMetaPendingForTest(vault_.session()), kDue + 3u);
  // Fires the one-second timer of a as well as the sweep, so a comes up twice and must still reach
  // the model once.
  timers_.Advance(seconds(30));
  WaitDocMetaIdleForTest();
  EXPECT_EQ(DocMetaPendingForTest(vault_.session()), 0u);
  std::vector<std::string> titles;
  {
    std::lock_guard<std::mutex> lock(ai_.mu);
    titles = ai_.summary_titles;
  }
  // Five workers share the jobs, so the order of the calls is not fixed.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(Row("personal/post/b.md").MetaHash, b.ContentHash);
}

TEST_F(DocMetaTest, RearmingKeepsOneTimerTheJobReadsTheDocumentAsItIsAndDuplicatesAreRefused) {
  const Document d = Save("personal/post/a.md", "# first\ntext");
  Schedule(d);
  // Saved again while its timer is armed: the job makes the data of the
  // text and title it finds when it runs.
  Save("personal/post/a.md", "# second\ntext");
  Schedule(d);
  EXPECT_EQ(DocMetaPendingForTest(vault_.session()), 1u);
  timers_.Advance(seconds(1));
  WaitDocMetaIdleForTest();
  ASSERT_EQ(ai_.summary_titles, std::vector<std::string>{"second"});
  EXPECT_EQ(Row("personal/post/a.md").MetaHash, HashContent("# second\ntext"));

  // While a job runs, a second one for the document is refused.
  ASSERT_TRUE(InvalidateDocMeta(vault_.db(), d.ID).ok());
  ai_.gated = true;
  ScopedLogCapture log;
  enqueueDocMeta(vault_.session(), d.ID);
  // Makes sure the first job is inside its model call, so the second enqueue meets a running job
  // and not merely a queued one.
  ai_.WaitForWaiting(1);
  enqueueDocMeta(vault_.session(), d.ID);
  EXPECT_TRUE(LoggedLine(log, Sprintf("doc-meta queue: doc %d already queued, skipping duplicate enqueue", d.ID)));
  ai_.Release(1);
  WaitDocMetaIdleForTest();
  EXPECT_EQ(ai_.SummaryCalls(), 2);
}

TEST_F(DocMetaTest, AFileChangedOutsideSkipsTheJobWithoutCountingAFailure) {
  ai_.summary_error = Error::New("model hiccup");
  const Document a = Save("personal/post/a.md", "one");
  const Document b = Save("personal/post/b.md", "one b");
  const Document c = Save("personal/post/c.md", "one c");
  ScopedLogCapture log;
  // Two failures in a row bring the count to two, one short of the point where the queue is
  // dropped.
  for (const Document* d : {&a, &b}) {
    Schedule(*d);
    timers_.Advance(seconds(1));
    WaitDocMetaIdleForTest();
  }
  // The file holds another text than its row (written outside the
  // program): skipped, no AI call.
  Schedule(c);
  ASSERT_FALSE(WriteFileAtomic(vault_.Full("personal/post/c.md"), "two c"));
  timers_.Advance(seconds(1));
  WaitDocMetaIdleForTest();
  EXPECT_EQ(ai_.SummaryCalls(), 2);
  // An empty meta_hash shows that the skipped job left no failure mark, so the document stays due.
  EXPECT_EQ(Row("personal/post/c.md").MetaHash, "");
  EXPECT_FALSE(LoggedLine(log, "consecutive failure"));
  // Indexed again, the job runs; the third failure in a row empties the
  // (here empty) queue.
  Save("personal/post/c.md", "two c");
  Schedule(c);
  timers_.Advance(seconds(1));
  WaitDocMetaIdleForTest();
  // The third failure belongs to c: the skipped job in between neither raised the count nor set it
  // back.
  EXPECT_TRUE(
      LoggedLine(log, Sprintf("doc-meta queue: 3 consecutive failure(s) (last doc %d), pausing and dropping 0", c.ID)));
}

TEST_F(DocMetaTest, ASuccessBetweenFailuresResetsTheCount) {
  const Document a = Save("personal/post/a.md", "a");
  const Document b = Save("personal/post/b.md", "b");
  ScopedLogCapture log;
  auto run = [&](const Document& d, Error err) {
    ai_.summary_error = err;
    // The last run of a follows its own success, when its summary is current; clearing the hash
    // makes it due again.
    ASSERT_TRUE(InvalidateDocMeta(vault_.db(), d.ID).ok());
    Schedule(d);
    timers_.Advance(seconds(1));
    WaitDocMetaIdleForTest();
  };
  // The count goes 1, 2, 0, 1, 2 and so never reaches three, although four of the five runs fail.
  run(a, Error::New("x"));
  run(b, Error::New("x"));
  run(a, Error());
  run(b, Error::New("x"));
  run(a, Error::New("x"));
  EXPECT_FALSE(LoggedLine(log, "consecutive failure"));
}

TEST_F(DocMetaTest, ThreeFailuresInARowDropTheQueuedJobs) {
  ai_.summary_error = Error::New("down");
  ai_.gated = true;
  std::vector<std::pair<Document, std::string>> docs;
  for (int i = 0; i < 10; ++i) {
    const std::string text = "text " + std::to_string(i);
    docs.emplace_back(Save("personal/post/d" + std::to_string(i) + ".md", text), text);
  }
  ScopedLogCapture log;
  for (const auto& [d, text] : docs) enqueueDocMeta(vault_.session(), d.ID);
  // One failure at a time: a worker starts the next call only after its
  // failure is counted, so the sixth call means one failure, the seventh two.
  ai_.WaitForCalls(5);  // five workers busy, five jobs queued
  ai_.Release(1);
  ai_.WaitForCalls(6);  // the freed worker took the next job
  ai_.Release(1);
  ai_.WaitForCalls(7);
  ai_.Release(1);  // third failure: the three still queued go
  ai_.WaitForWaiting(4);
  // More permits than the four waiting calls need, so a job that had wrongly stayed in the queue
  // would run and raise the call count instead of blocking.
  ai_.Release(10);
  WaitDocMetaIdleForTest();
  EXPECT_TRUE(LoggedLine(log, "pausing and dropping 3 queued job(s)"));
  // The five first calls and one more after each of the first two failures. The three jobs left in
  // the queue at the third failure never reach the model.
  EXPECT_EQ(ai_.SummaryCalls(), 7);
}

TEST_F(DocMetaTest, OrdinaryFailuresCoolDownOneToThreeThenWaitForNewText) {
  const Document d = Save("personal/post/a.md", "text");
  // A summary of an older text, there to show that an ordinary failure empties the stored summary
  // and tags.
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), d.ID, "old summary", "old", "stale").ok());
  ai_.summary_error = Error::New("flaky");
  const std::string h = d.ContentHash;
  const struct {
    std::string mark;
    std::string log;
  } steps[] = {
      {"cooldown:1:" + h, "failure 1/3, retrying at next hour tick"},
      {"cooldown:2:" + h, "failure 2/3, retrying at next hour tick"},
      {"cooldown:3:" + h, "failure 3/3, cooling until content changes"},
  };
  for (const auto& step : steps) {
    ScopedLogCapture log;
    // Each pass is one sweep, so the failure marks themselves must let the document through for
    // its second and third try.
    SweepAndRun();
    const Document row = Row("personal/post/a.md");
    EXPECT_EQ(row.MetaHash, step.mark);
    EXPECT_EQ(row.Summary, "");
    EXPECT_EQ(row.Tags, "");
    EXPECT_TRUE(LoggedLine(log, Sprintf("doc-meta cooldown: doc %d %s", d.ID, step.log))) << step.log;
  }
  // The mark now counts three failures for this text, so this sweep arms nothing and the calls
  // stay at three.
  SweepAndRun();
  EXPECT_EQ(ai_.SummaryCalls(), 3);
  ai_.summary_error = Error();
  Save("personal/post/a.md", "new text");
  SweepAndRun();
  EXPECT_EQ(ai_.SummaryCalls(), 4);
  EXPECT_EQ(Row("personal/post/a.md").MetaHash, HashContent("new text"));
}

TEST_F(DocMetaTest, ProviderRefusalsArePermanentAndConfigurationGapsWaitForANewConfiguration) {
  const struct {
    const char* name;
    Error err;
    bool config;
  } cases[] = {
      {"404", DecodeProviderError(404, "{}"), false},
      {"400", DecodeProviderError(400, "{}"), false},
      {"no model", Errorf("summary: %w", ErrAINotConfigured()), true},
      {"401", DecodeProviderError(401, "{}"), true},
      {"403", DecodeProviderError(403, "{}"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "personal/post/p" + std::to_string(n++) + ".md";
    const Document d = Save(rel, std::string("text ") + c.name);
    ASSERT_TRUE(UpdateDocMeta(vault_.db(), d.ID, "kept summary", "kept", "stale").ok());
    ai_.summary_error = c.err;
    // The case before ended with cfg2; the expected marks name cfg1.
    ai_.config_id = "cfg1";
    const int calls = ai_.SummaryCalls();
    Schedule(d);
    timers_.Advance(seconds(1));
    WaitDocMetaIdleForTest();
    Document row = Row(rel);
    EXPECT_EQ(row.MetaHash, (c.config ? "config:cfg1:" : "permanent:") + d.ContentHash);
    // A configuration mark leaves the stored summary in place, while a permanent refusal empties
    // it.
    EXPECT_EQ(row.Summary, c.config ? "kept summary" : "");
    // Held back while nothing changes...
    Schedule(d);
    timers_.Advance(seconds(1));
    WaitDocMetaIdleForTest();
    EXPECT_EQ(ai_.SummaryCalls(), calls + 1);
    // ...and a changed configuration frees only the configuration marks.
    ai_.summary_error = Error();
    ai_.config_id = "cfg2";
    Schedule(d);
    timers_.Advance(seconds(1));
    WaitDocMetaIdleForTest();
    row = Row(rel);
    // One call for the failure, and a second under cfg2 only where the mark named the
    // configuration.
    EXPECT_EQ(ai_.SummaryCalls(), calls + (c.config ? 2 : 1));
    EXPECT_EQ(row.MetaHash == d.ContentHash, c.config);
  }
}

TEST_F(DocMetaTest, AReplyThatIsNotTheExpectedJSONKeepsTheStoredSummaryAndTags) {
  // The real summary call against the fake provider.
  ScopedAIConfig config;
  FakeProvider fake;
  config.WriteChat(fake.BaseURL(), "sk-test", "chat-m");
  // The summary call, the check for a chat model and the configuration identity stay real here and
  // work from the configuration written above.
  DocMetaDeps deps = DefaultDocMetaDeps();
  deps.embedding_enabled = [] { return false; };
  deps.inline_captions = [](const Context&, const VaultSession&, std::string_view text) {
    return CaptionedText{std::string(text), 0, Error()};
  };
  deps.start_timer = [this](milliseconds d, std::function<void()> fn) { return timers_.Start(d, std::move(fn)); };
  SetDocMetaDepsForTest(deps);
  auto answer = [](const std::string& content) {
    nlohmann::json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
    return PlainReply(200, body.dump());
  };

  const Document d = Save("personal/post/a.md", "# Alpha\nbody");
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), d.ID, "old summary", "old1,old2", "stale").ok());
  const std::string h = d.ContentHash;
  // The first reply is not JSON at all; the second is valid JSON whose summary has the wrong type.
  // Both count as replies that did not decode.
  for (const char* reply : {"Sorry, I cannot help with that.", R"({"summary": 42})"}) {
    SCOPED_TRACE(reply);
    fake.Rescript("/v1/chat/completions", answer(reply));
    ScopedLogCapture log;
    SweepAndRun();
    const Document row = Row("personal/post/a.md");
    EXPECT_EQ(row.Summary, "old summary");
    EXPECT_EQ(row.Tags, "old1,old2");
    EXPECT_TRUE(row.MetaHash.starts_with("cooldown:")) << row.MetaHash;
    EXPECT_TRUE(LoggedLine(log, Sprintf("doc-meta cooldown: doc %d failure", d.ID)));
  }
  // Such replies count as ordinary failures, one for each sweep. At two the document is still due,
  // which lets the good reply below be asked for.
  EXPECT_EQ(Row("personal/post/a.md").MetaHash, "cooldown:2:" + h);
  fake.Rescript("/v1/chat/completions", answer(R"({"summary": "New one.", "tags": ["fresh", "tag"]})"));
  SweepAndRun();
  const Document row = Row("personal/post/a.md");
  EXPECT_EQ(row.Summary, "New one.");
  EXPECT_EQ(row.Tags, "fresh,tag");
  EXPECT_EQ(row.MetaHash, h);
  // One request for each sweep: captions are stubbed and embedding is off, so nothing but the
  // summary call reaches the provider.
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST_F(DocMetaTest, AnEmbeddingFailureNeverErasesACurrentOrJustWrittenSummary) {
  ai_.embedding = true;
  ai_.chunk_error = Error::New("embedding endpoint down");
  const Document current = Save("personal/post/current.md", "current");
  // The summary is already current, so this document is due for its vectors alone; the fresh one
  // below needs both steps.
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), current.ID, "current summary", "t", current.ContentHash).ok());
  const Document fresh = Save("personal/post/fresh.md", "# Fresh\nfresh");
  SweepAndRun();
  const Document c = Row("personal/post/current.md");
  EXPECT_EQ(c.Summary, "current summary");
  EXPECT_EQ(c.MetaHash, current.ContentHash);
  // The failure goes into vec_hash. Written to meta_hash, it would have discarded a summary that
  // is still right.
  EXPECT_EQ(c.VecHash, "cooldown:1:" + current.ContentHash);
  const Document f = Row("personal/post/fresh.md");
  EXPECT_EQ(f.Summary, "summary of Fresh");
  EXPECT_EQ(f.MetaHash, fresh.ContentHash);
  EXPECT_EQ(f.VecHash, "cooldown:1:" + fresh.ContentHash);
  // The vectors are retried; the summary is not made again.
  ai_.chunk_error = Error();
  SweepAndRun();
  // The single call is the one made for the fresh document in the first sweep.
  EXPECT_EQ(ai_.SummaryCalls(), 1);
  EXPECT_EQ(Row("personal/post/current.md").VecHash, "v3:" + current.ContentHash);
}

TEST_F(DocMetaTest, VectorsOnlyMatterWhileEmbeddingIsOnAndCaptionsRedoOldSummaries) {
  const Document d = Save("personal/post/a.md", "# A\n![x](x.png)");
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), d.ID, "s", "t", d.ContentHash).ok());
  SweepAndRun();  // embedding off: the stale vec_hash is not looked at
  EXPECT_EQ(ai_.SummaryCalls(), 0);
  EXPECT_TRUE(ai_.chunk_docs.empty());
  ai_.embedding = true;
  // One picture now comes back with a caption. The summary is made again although meta_hash
  // matches the text, because the text the model would see has changed.
  ai_.captions = 1;
  ASSERT_TRUE(UpdateDocVecHash(vault_.db(), d.ID, "v2:old").ok());
  SweepAndRun();
  EXPECT_EQ(ai_.SummaryCalls(), 1);
  EXPECT_EQ(ai_.chunk_docs.size(), 1u);
  EXPECT_EQ(Row("personal/post/a.md").VecHash, "v3:" + d.ContentHash);
}

TEST_F(DocMetaTest, APictureNotDescribedThisTimeHoldsTheRunBackAndKeepsTheSummary) {
  ai_.embedding = true;
  // The caption step reports that a picture could not be described for now, which differs from
  // having no captions to add.
  ai_.caption_failure = ErrDeadlineExceeded();
  const Document stale = Save("personal/post/stale.md", "# S\n![](/attachments/a.png)");
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), stale.ID, "old summary", "old", "").ok());
  const Document vectors = Save("personal/post/vectors.md", "# V\n![](/attachments/a.png)");
  // Only the vectors of this document are due, so the same caption failure must be marked in
  // vec_hash and leave its summary current.
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), vectors.ID, "current", "t", vectors.ContentHash).ok());
  SweepAndRun();
  EXPECT_EQ(ai_.SummaryCalls(), 0);
  EXPECT_TRUE(ai_.chunk_docs.empty());
  const Document s = Row("personal/post/stale.md");
  EXPECT_EQ(s.MetaHash, "cooldown:1:" + stale.ContentHash);
  EXPECT_EQ(s.Summary, "old summary");
  EXPECT_EQ(s.Tags, "old");
  const Document v = Row("personal/post/vectors.md");
  EXPECT_EQ(v.MetaHash, vectors.ContentHash);
  EXPECT_EQ(v.VecHash, "cooldown:1:" + vectors.ContentHash);
  EXPECT_EQ(v.Summary, "current");
  // The next sweep, with the pictures described, makes what was held back.
  ai_.caption_failure = Error();
  SweepAndRun();
  // Only the stale document needs a summary; the other gets just its vectors, since the fake
  // reports no new captions.
  EXPECT_EQ(ai_.SummaryCalls(), 1);
  EXPECT_EQ(Row("personal/post/stale.md").MetaHash, stale.ContentHash);
  EXPECT_EQ(Row("personal/post/vectors.md").VecHash, "v3:" + vectors.ContentHash);
}

TEST_F(DocMetaTest, CloseAndCancelNeutraliseArmedTimers) {
  const Document a = Save("personal/post/a.md", "a");
  const Document b = Save("personal/post/b.md", "b");
  EXPECT_EQ(DocMetaDirtyForTest(vault_.session()), 2u);
  Schedule(a);
  Schedule(b);
  // Takes away both the armed timer and the dirty mark of a, and leaves those of b alone.
  CancelDocMeta(vault_.session(), a.ID);
  EXPECT_EQ(DocMetaPendingForTest(vault_.session()), 1u);
  EXPECT_EQ(DocMetaDirtyForTest(vault_.session()), 1u);
  stopDocMetaWork(vault_.session());
  EXPECT_EQ(DocMetaPendingForTest(vault_.session()), 0u);
  EXPECT_EQ(DocMetaDirtyForTest(vault_.session()), 0u);
  // Goes past the one-second delay, so a timer that had survived the cancel or the close would
  // fire here.
  timers_.Advance(seconds(5));
  WaitDocMetaIdleForTest();
  EXPECT_EQ(ai_.SummaryCalls(), 0);
  // A timer of an earlier generation of the vault does nothing either.
  Schedule(a);
  vault_.MakeCurrent();
  timers_.Advance(seconds(5));
  WaitDocMetaIdleForTest();
  EXPECT_EQ(ai_.SummaryCalls(), 0);
}

TEST_F(DocMetaTest, CaptionsRunUnderATimeLimitAndStopAtClose) {
  DocMetaDeps deps = DefaultDocMetaDeps();
  // Raised on a worker thread while the test thread polls it.
  std::atomic<int> caption_calls{0};
  deps.generate_summary = [this](const Context& ctx, const VaultSession&, std::string_view title,
                                 std::string_view text) { return ai_.Summary(ctx, title, text); };
  deps.inline_captions = [&](const Context& ctx, const VaultSession&, std::string_view text) {
    ++caption_calls;
    while (!ctx.Done()) ctx.SleepFor(std::chrono::milliseconds(5));  // a vision call that hangs
    // Reports no failure even though its time ran out, so the job goes on to the summary with the
    // plain text.
    return CaptionedText{std::string(text), 0, Error()};
  };
  deps.embedding_enabled = [] { return false; };
  deps.start_timer = [this](milliseconds d, std::function<void()> fn) { return timers_.Start(d, std::move(fn)); };
  deps.caption_limit = milliseconds(50);
  SetDocMetaDepsForTest(deps);
  const Document a = Save("personal/post/a.md", "a");
  enqueueDocMeta(vault_.session(), a.ID);
  WaitDocMetaIdleForTest();
  EXPECT_EQ(ai_.SummaryCalls(), 1);  // went on after the limit
  // Long enough that only closing the vault can end the second caption call within the test.
  deps.caption_limit = std::chrono::hours(1);
  SetDocMetaDepsForTest(deps);
  ASSERT_TRUE(InvalidateDocMeta(vault_.db(), a.ID).ok());
  enqueueDocMeta(vault_.session(), a.ID);
  while (caption_calls < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stopDocMetaWork(vault_.session());
  // Returns only if the close cancelled the hanging caption call; otherwise the test would stand
  // still here.
  WaitDocMetaIdleForTest();
}

TEST_F(DocMetaTest, TheHourlyTickFallsOnWholeHoursAndSweepsAfterOneSecond) {
  using std::chrono::system_clock;
  const system_clock::time_point hour{std::chrono::hours(490000)};
  // On the hour itself the delay is a full hour and not zero, so a tick does not follow itself at
  // once.
  EXPECT_EQ(nextDocMetaTickDelay(hour), std::chrono::hours(1));
  // 60 minutes less 17 minutes and 42.5 seconds leaves 42 minutes and 17.5 seconds.
  EXPECT_EQ(nextDocMetaTickDelay(hour + std::chrono::minutes(17) + milliseconds(42500)),
            std::chrono::minutes(42) + milliseconds(17500));
  EXPECT_EQ(nextDocMetaTickDelay(hour - milliseconds(1)), milliseconds(1));

  const Document d = Save("personal/post/a.md", "# Ticked\n");
  {
    ScopedLogCapture log;
    hourlyDocMetaTick(vault_.session());
    EXPECT_TRUE(LoggedLine(log, "doc-meta hourly: 1 document(s) dirtied this hour"));
  }
  // The tick has emptied the dirty set, yet the document is still made below: the sweep goes by
  // the stored hashes, not by this set.
  EXPECT_EQ(DocMetaDirtyForTest(vault_.session()), 0u);
  timers_.Advance(seconds(1));
  WaitDocMetaIdleForTest();
  EXPECT_EQ(Row("personal/post/a.md").Summary, "summary of Ticked");
  ScopedLogCapture log;
  // The job wrote a summary and tags to the row in between, and that did not mark the document
  // dirty again.
  hourlyDocMetaTick(vault_.session());
  EXPECT_TRUE(LoggedLine(log, "doc-meta hourly: tick, no documents dirtied this hour"));
}

}  // namespace
}  // namespace qel
