/*
 * Exercises the timers, topic tagging, history compaction and boot sweeps against real test vault
 * databases, with fake time and a scripted model. The fixture installs its own ConvMetaDeps, so
 * advancing FakeTimers fires the runs, and FakeConvModel records what each call received and
 * decides the answer. Some tests call the two steps directly, others go through ScheduleConvMeta.
 * The concurrent ones hold a model call at a gate on a second thread while the main thread changes
 * the vault or the conversation. The last test stands apart: it sends the summary prompt through
 * the chat client to a fake provider and inspects the request.
 */
#include "service/assistant/conv_meta.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_timers.h"
#include "models/conversation.h"
#include "service/ai/ai_test_env.h"
#include "service/assistant/chat_test_env.h"
#include "service/assistant/conv_meta_test_util.h"
#include "service/search/topic_tokens.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TimeValue ConvTime(const char* text) { return ParseTime(text).value(); }

// The model calls as the test scripts them. With `gated`, every call waits
// for a permit.
struct FakeConvModel {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> topic_titles;
  std::vector<std::string> dialogues;
  std::vector<std::string> previous;
  std::vector<milliseconds> at;  // fake time of each topics call
  std::string topics_answer = "主题,Topic";
  std::string summary_answer = "要点";
  Error error;
  bool gated = false;
  int permits = 0;
  // Runs inside the topics call with `mu` released, after the run has read the conversation, which
  // lets a test change the row under a working run.
  std::function<void()> during_topics;

  // Called after a call has been recorded, so the notification wakes WaitForTopicCalls once the
  // new title is visible. Permits are counted, not signalled: a Release that comes before its call
  // is not lost, and each one lets a single call through.
  void Gate() {
    std::unique_lock<std::mutex> lock(mu);
    cv.notify_all();
    if (gated) cv.wait(lock, [&] { return permits > 0; });
    if (gated) --permits;
  }
  void WaitForTopicCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return topic_titles.size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    ++permits;
    cv.notify_all();
  }
  size_t TopicCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return topic_titles.size();
  }
};

class ConvMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs do their work only while their session is the current vault's, so without this each of
    // them would end without a model call.
    vault_.MakeCurrent();
    ConvMetaDeps deps;
    deps.start_timer = [this](milliseconds d, std::function<void()> fn) { return timers_.Start(d, std::move(fn)); };
    // Schedule times and timer delays come from the same fake clock, so the delay computed from
    // `first_dirty` matches when the timer fires.
    deps.now = [this] { return std::chrono::steady_clock::time_point(timers_.Now()); };
    deps.model_enabled = [] { return true; };
    deps.topics = [this](const Context&, std::string_view title, std::string_view) -> Result<std::string> {
      {
        // The inner block frees `mu` before Gate locks it again; holding it across that call would
        // deadlock.
        std::lock_guard<std::mutex> lock(model_.mu);
        model_.topic_titles.emplace_back(title);
        model_.at.push_back(timers_.Now());
      }
      model_.Gate();
      if (model_.during_topics) model_.during_topics();
      if (model_.error) return model_.error;
      return model_.topics_answer;
    };
    deps.summary = [this](const Context&, std::string_view, std::string_view previous,
                          std::string_view dialogue) -> Result<std::string> {
      {
        std::lock_guard<std::mutex> lock(model_.mu);
        model_.dialogues.emplace_back(dialogue);
        model_.previous.emplace_back(previous);
      }
      model_.Gate();
      if (model_.error) return model_.error;
      return model_.summary_answer;
    };
    SetConvMetaDepsForTest(deps);
    // Kept so a test can change one function and install the rest as they were.
    deps_ = deps;
  }
  // The installed functions capture this fixture, so the timers are stopped and the defaults put
  // back before it is destroyed.
  void TearDown() override {
    stopConvMetaWork(vault_.session());
    SetConvMetaDepsForTest(DefaultConvMetaDeps());
  }

  // TopicsAt is left unset, so a new conversation starts out stale. `in` picks another vault than
  // the fixture's own.
  uint64_t NewConv(const std::string& uuid, const char* updated = "2026-03-01T10:00:00Z",
                   const TestVault* in = nullptr) {
    Conversation c;
    c.Title = "title " + uuid;
    c.UUID = uuid;
    c.CreatedAt = ConvTime("2026-03-01T09:00:00Z");
    c.UpdatedAt = ConvTime(updated);
    EXPECT_FALSE(InsertConversation((in ? in : &vault_)->db(), c));
    return c.ID;
  }
  uint64_t Add(uint64_t conv, const std::string& role, const std::string& content, const TestVault* in = nullptr) {
    ChatMessage m;
    m.ConversationID = conv;
    m.Role = role;
    m.Content = content;
    m.CreatedAt = ConvTime("2026-03-01T09:30:00Z");
    EXPECT_FALSE(InsertMessage((in ? in : &vault_)->db(), m));
    return m.ID;
  }
  Conversation Row(uint64_t id, const TestVault* in = nullptr) {
    return FindConvByID((in ? in : &vault_)->db(), id).value();
  }
  // Asks the same query as the boot sweep, so it tells whether the next vault open would schedule
  // the conversation.
  bool Stale(uint64_t id) {
    const std::vector<uint64_t> stale = ListConvsTopicsStale(vault_.db(), TimeValue{}).value();
    return std::find(stale.begin(), stale.end(), id) != stale.end();
  }

  TestVault vault_;
  FakeTimers timers_;
  FakeConvModel model_;
  ConvMetaDeps deps_;  // as SetUp installed them
};

// Three answers each re-arm for the full 180 s, so the last at 120 s gives a run at 300 s. In the
// second case the answer at 720 s has exactly 180 s left and the one at 840 s only 60 s, so both
// aim at 900 s.
TEST_F(ConvMetaTest, RunsAfterQuietPeriodButNoLaterThanTheLongestWait) {
  const uint64_t id = NewConv("c1");
  Add(id, "assistant", "一段回答");
  struct Case {
    const char* name;
    std::vector<int> answers_ms;  // times of the answers
    int run_ms;                   // when the one run comes
  } cases[] = {
      {"three answers 60 s apart", {0, 60000, 120000}, 300000},
      {"an answer every 120 s", {0, 120000, 240000, 360000, 480000, 600000, 720000, 840000}, 900000},
  };
  for (const Case& c : cases) {
    FakeTimers timers;
    ConvMetaDeps deps = DefaultConvMetaDeps();
    std::vector<milliseconds> runs;
    deps.start_timer = [&](milliseconds d, std::function<void()> fn) { return timers.Start(d, std::move(fn)); };
    deps.now = [&] { return std::chrono::steady_clock::time_point(timers.Now()); };
    deps.topics = [&](const Context&, std::string_view, std::string_view) -> Result<std::string> {
      runs.push_back(timers.Now());
      return std::string("x");
    };
    SetConvMetaDepsForTest(deps);
    // Clears the time stamped by the previous case; otherwise the topics would count as fresh and
    // the run would make no topics call.
    ASSERT_FALSE(UpdateConvTopics(vault_.db(), id, "", "", TimeValue{}));
    for (int t : c.answers_ms) {
      timers.Advance(milliseconds(t) - timers.Now());
      ScheduleConvMeta(vault_.session(), id);
    }
    // Stops one millisecond short, so the two checks pin the run to its exact time instead of a
    // range.
    timers.Advance(milliseconds(c.run_ms - 1) - timers.Now());
    EXPECT_TRUE(runs.empty()) << c.name;
    timers.Advance(milliseconds(1));
    EXPECT_EQ(runs, std::vector<milliseconds>{milliseconds(c.run_ms)}) << c.name;
    EXPECT_EQ(ConvMetaPendingForTest(vault_.session()), 0u) << c.name;
  }
}

TEST_F(ConvMetaTest, ShortestDelayCancelAndClose) {
  const uint64_t a = NewConv("a");
  const uint64_t b = NewConv("b");
  Add(a, "assistant", "回答");
  Add(b, "assistant", "回答");
  // Answers that keep the timer from firing until 899.5 s after the first:
  // the delay left is half a second, raised to one.
  for (int t : {0, 150000, 300000, 450000, 600000, 750000, 899500}) {
    timers_.Advance(milliseconds(t) - timers_.Now());
    ScheduleConvMeta(vault_.session(), a);
  }
  // A single entry also shows that the six earlier timers were stopped when they were replaced.
  EXPECT_EQ(timers_.Armed(), std::vector<milliseconds>{seconds(1)});

  CancelConvMeta(vault_.session(), a);
  EXPECT_EQ(ConvMetaPendingForTest(vault_.session()), 0u);
  ScheduleConvMeta(vault_.session(), a);
  ScheduleConvMeta(vault_.session(), b);
  EXPECT_EQ(ConvMetaPendingForTest(vault_.session()), 2u);
  stopConvMetaWork(vault_.session());
  EXPECT_EQ(ConvMetaPendingForTest(vault_.session()), 0u);
  // Goes past the longest wait of 900 s, so a timer that had survived the stop would have fired by
  // now.
  timers_.Advance(seconds(1000));
  EXPECT_EQ(model_.TopicCalls(), 0u);
}

TEST_F(ConvMetaTest, TopicsAreCleanedAndStoredWithTheirTokens) {
  // "ai" repeats "AI", while "md" and "x" are not kept as graph terms. "数据" is then the fifth
  // topic, so "推理" falls to the limit.
  EXPECT_EQ(sanitizeConvTopics("AI, ai，机器学习, md, x, 深度学习, 模型, 数据, 推理"), "AI,机器学习,深度学习,模型,数据");
  EXPECT_EQ(sanitizeConvTopics(" ， ,POST, 12, Go"), "Go");

  const uint64_t id = NewConv("c1");
  Add(id, "user", "问题");
  Add(id, "assistant", "关于机器学习的回答");
  model_.topics_answer = "AI, ai，机器学习, md, x, 深度学习, 模型, 数据, 推理";
  generateConvMeta(vault_.session(), id);
  Conversation row = Row(id);
  EXPECT_EQ(row.Topics, "AI,机器学习,深度学习,模型,数据");
  EXPECT_EQ(row.TopicTokens, buildTopicTokens(row.Topics));
  std::optional<TopicTokens> tokens = parseTopicTokens(row.TopicTokens);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->contains("机器学习"));
  // Equal times are what make the second generateConvMeta return before it reaches the model.
  EXPECT_EQ(UnixNano(row.TopicsAt), UnixNano(row.UpdatedAt));
  EXPECT_FALSE(Stale(id));
  // Fresh topics ask nothing again.
  generateConvMeta(vault_.session(), id);
  EXPECT_EQ(model_.TopicCalls(), 1u);
}

TEST_F(ConvMetaTest, TopicsWithoutAssistantTextFailedCallAndAnswerDuringTheCall) {
  const uint64_t quiet = NewConv("quiet");
  Add(quiet, "user", "只有提问");
  Add(quiet, "assistant", "");
  // Neither the question nor the empty answer supplies text to tag, so empty topics are stored
  // with the stamp and the conversation is no longer stale.
  generateConvMeta(vault_.session(), quiet);
  EXPECT_EQ(model_.TopicCalls(), 0u);
  EXPECT_EQ(Row(quiet).Topics, "");
  EXPECT_FALSE(Stale(quiet));

  const uint64_t failing = NewConv("failing");
  Add(failing, "assistant", "回答");
  model_.error = Error::New("upstream 503");
  generateConvMeta(vault_.session(), failing);
  EXPECT_TRUE(Stale(failing));
  // Cleared so that the next conversation's call succeeds.
  model_.error = Error();

  // An answer saved while the model is asked: the topics are stored, but
  // stamped with the change they describe, so the conversation stays stale.
  const uint64_t busy = NewConv("busy");
  Add(busy, "assistant", "回答");
  // The hook runs after generateConvMeta has read 10:00 as the stamp and moves the row to 10:05
  // before the topics are saved.
  model_.during_topics = [&] {
    Conversation c = Row(busy);
    c.UpdatedAt = ConvTime("2026-03-01T10:05:00Z");
    ASSERT_FALSE(UpdateConversationPrimary(vault_.db(), c));
  };
  generateConvMeta(vault_.session(), busy);
  EXPECT_EQ(Row(busy).Topics, "主题,Topic");
  EXPECT_EQ(UnixNano(Row(busy).TopicsAt), UnixNano(ConvTime("2026-03-01T10:00:00Z")));
  EXPECT_TRUE(Stale(busy));
}

TEST_F(ConvMetaTest, CompactionFoldsOnlyTheMessagesBeforeTheVerbatimWindow) {
  // Under 12000 characters in all: never compacted.
  const uint64_t small = NewConv("small");
  Add(small, "user", std::string(6000, 'a'));
  // Brings the total to 11999 characters, one short of the size at which older messages start to
  // be folded.
  Add(small, "assistant", std::string(5999, 'b'));
  compactConvHistory(vault_.session(), small);
  EXPECT_TRUE(model_.dialogues.empty());

  // Older messages that are empty or only a patch block move the watermark
  // without a call.
  const uint64_t patches = NewConv("patches");
  Add(patches, "assistant", "```qel-patch\n<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n```");
  const uint64_t blank = Add(patches, "user", "  ");
  // Long enough to fill the verbatim window alone, which leaves the two messages before it to
  // compaction.
  Add(patches, "user", std::string(12000, 'q'));
  compactConvHistory(vault_.session(), patches);
  EXPECT_TRUE(model_.dialogues.empty());
  EXPECT_EQ(Row(patches).SummaryUptoMsgID, blank);

  // A long backlog: each run takes the messages up to the one that passes
  // 40000 bytes; the answer is kept to its first 1500 characters.
  const uint64_t id = NewConv("long");
  const std::string big(41000, 'x');
  const uint64_t first = Add(id, "user", "  问题一  ");
  // Passes the 40000-byte limit by itself, so the first run ends with this message and leaves
  // `third` for the next, though that too is older than the window. The patch block is missing
  // from the expected dialogue.
  const uint64_t second = Add(id, "assistant", big + "\n```qel-patch\nx\n```");
  const uint64_t third = Add(id, "user", big);
  Add(id, "assistant", std::string(12000, 'w'));
  // The leading spaces go before the cut, so 1500 letters are stored and not 1498.
  model_.summary_answer = "  " + std::string(2000, 's');
  compactConvHistory(vault_.session(), id);
  ASSERT_EQ(model_.dialogues.size(), 1u);
  EXPECT_EQ(model_.dialogues[0], "用户：问题一\n\n助手：" + big + "\n\n");
  EXPECT_EQ(model_.previous[0], "");
  Conversation row = Row(id);
  EXPECT_EQ(row.HistorySummary, std::string(1500, 's'));
  EXPECT_EQ(row.SummaryUptoMsgID, second);
  EXPECT_GT(second, first);

  model_.summary_answer = "新摘要";
  compactConvHistory(vault_.session(), id);
  ASSERT_EQ(model_.dialogues.size(), 2u);
  EXPECT_EQ(model_.dialogues[1], "用户：" + big + "\n\n");
  EXPECT_EQ(model_.previous[1], std::string(1500, 's'));
  EXPECT_EQ(Row(id).SummaryUptoMsgID, third);
  // Everything older is covered: no more calls. An empty answer stores
  // nothing.
  compactConvHistory(vault_.session(), id);
  EXPECT_EQ(model_.dialogues.size(), 2u);
  // Pushes the 12000-character answer out of the verbatim window, which gives the run something to
  // fold. The blank reply then has to leave both the summary and the watermark where they were.
  Add(id, "user", std::string(12000, 'n'));
  model_.summary_answer = " \n";
  compactConvHistory(vault_.session(), id);
  EXPECT_EQ(model_.dialogues.size(), 3u);
  EXPECT_EQ(Row(id).HistorySummary, "新摘要");
  EXPECT_EQ(Row(id).SummaryUptoMsgID, third);
}

TEST_F(ConvMetaTest, BootSweepsScheduleStaleConversationsAndBackfillTokens) {
  // Inserted out of time order, so the expected newest-first sequence cannot come from the
  // insertion order.
  const uint64_t oldest = NewConv("oldest", "2026-03-01T08:00:00Z");
  const uint64_t newest = NewConv("newest", "2026-03-01T10:00:00Z");
  const uint64_t middle = NewConv("middle", "2026-03-01T09:00:00Z");
  for (uint64_t id : {oldest, newest, middle}) Add(id, "assistant", "回答");
  const uint64_t fresh = NewConv("fresh", "2026-03-01T07:00:00Z");
  // TopicsAt equals UpdatedAt, so the stale sweep passes this one over, while its empty tokens
  // make it the one the token sweep has to fill.
  ASSERT_FALSE(UpdateConvTopics(vault_.db(), fresh, "机器学习,Go", "", ConvTime("2026-03-01T07:00:00Z")));

  const BootJob job{Context::Background(), vault_.session()};
  // Without a chat model nothing is scheduled.
  ConvMetaDeps deps = deps_;
  deps.model_enabled = [] { return false; };
  SetConvMetaDepsForTest(deps);
  SweepStaleConvTopics(job);
  EXPECT_TRUE(timers_.Armed().empty());
  deps.model_enabled = [] { return true; };
  SetConvMetaDepsForTest(deps);
  SweepStaleConvTopics(job);
  EXPECT_EQ(timers_.Armed(), (std::vector<milliseconds>{seconds(30), seconds(50), seconds(70)}));
  // Each step lands on one due time: 30 s, 50 s and 70 s.
  for (int step : {30, 20, 20}) timers_.Advance(seconds(step));
  EXPECT_EQ(model_.topic_titles, (std::vector<std::string>{"title newest", "title middle", "title oldest"}));
  EXPECT_EQ(model_.at, (std::vector<milliseconds>{seconds(30), seconds(50), seconds(70)}));

  SweepMissingTopicTokens(job);
  EXPECT_EQ(Row(fresh).TopicTokens, buildTopicTokens("机器学习,Go"));
  EXPECT_TRUE(parseTopicTokens(Row(fresh).TopicTokens)->contains("机器学习"));
  EXPECT_EQ(Row(fresh).Topics, "机器学习,Go");
}

TEST_F(ConvMetaTest, DeletedConversationAsksNoModel) {
  const uint64_t id = NewConv("gone");
  Add(id, "assistant", "回答");
  ScheduleConvMeta(vault_.session(), id);
  // The rows are deleted without CancelConvMeta, so the timer still fires and the run has to stop
  // at the failed lookup.
  ASSERT_FALSE(DeleteConversationMessages(vault_.db(), id));
  ASSERT_FALSE(DeleteConversationRow(vault_.db(), id));
  timers_.Advance(seconds(180));
  EXPECT_EQ(model_.TopicCalls(), 0u);
}

TEST_F(ConvMetaTest, VaultSwitchedDuringARunWritesNothingInEitherVault) {
  const uint64_t id = NewConv("c1");
  Add(id, "assistant", "回答");
  // Puts the answer before the verbatim window, so there is history to compact. The empty
  // `dialogues` at the end therefore shows that the run skipped that step after the switch.
  Add(id, "user", std::string(12000, 'q'));
  TestVault other("qel_test_other");
  const uint64_t same_id = NewConv("c1", "2026-03-01T10:00:00Z", &other);
  // Both vaults need the same ID: a write that reached the wrong database would then change a row
  // checked below.
  ASSERT_EQ(same_id, id);
  Add(same_id, "assistant", "回答", &other);

  model_.gated = true;
  ScheduleConvMeta(vault_.session(), id);
  // The timer callback runs inside Advance and blocks at the gate, so it needs a thread of its own
  // while this one switches vaults.
  std::thread run([&] { timers_.Advance(seconds(180)); });
  model_.WaitForTopicCalls(1);
  other.MakeCurrent();
  model_.Release();
  run.join();
  for (const TestVault* v : {&vault_, &other}) {
    Conversation row = Row(id, v);
    EXPECT_EQ(row.Topics, "");
    EXPECT_TRUE(IsZeroTime(row.TopicsAt));
    EXPECT_EQ(row.SummaryUptoMsgID, 0u);
  }
  EXPECT_TRUE(model_.dialogues.empty());
}

TEST_F(ConvMetaTest, SecondRunOfAConversationWaitsForTheFirst) {
  const uint64_t id = NewConv("c1");
  Add(id, "assistant", "回答");
  model_.gated = true;
  ScheduleConvMeta(vault_.session(), id);
  std::thread first([&] { timers_.Advance(seconds(180)); });
  model_.WaitForTopicCalls(1);

  // A new answer while the first run waits for the model; its timer fires
  // but leaves the run to the first one's task.
  Conversation c = Row(id);
  c.UpdatedAt = ConvTime("2026-03-01T10:05:00Z");
  ASSERT_FALSE(UpdateConversationPrimary(vault_.db(), c));
  ScheduleConvMeta(vault_.session(), id);
  // The second timer finds the conversation in `running`, sets `again` and returns, so this
  // Advance does not block although the gate is still closed.
  timers_.Advance(seconds(180));
  EXPECT_EQ(model_.TopicCalls(), 1u);

  // One permit for the waiting topics call and one for the repeat. The conversation is too short
  // to compact, so no summary call needs a third.
  model_.Release();
  model_.Release();
  first.join();
  EXPECT_EQ(model_.TopicCalls(), 2u);
  // The first pass stamped 10:00, which left the row stale at 10:05; the repeat read the newer
  // time and stored it.
  EXPECT_EQ(UnixNano(Row(id).TopicsAt), UnixNano(ConvTime("2026-03-01T10:05:00Z")));
  EXPECT_FALSE(Stale(id));
}

// The summary call as the provider receives it.
TEST(HistorySummaryTest, PromptInTheLanguageOfTitleAndDialogue) {
  ScopedAIConfig ai;
  FakeProvider fake;
  ai.WriteChat(fake.BaseURL(), "sk-test", "chat-m");
  fake.Script(chat_test::kCompletions, chat_test::ChatAnswer(" 要点一 "));
  struct Case {
    const char* title;
    const char* previous;
    const char* dialogue;
    const char* system_starts;
    std::string user;
  } cases[] = {
      {"预算", "旧摘要", "用户：你好\n\n", "你在为一段较长的对话生成「前情摘要」",
       "对话标题：预算\n\n【已有摘要】（在其基础上合并下面的新增对话，输出更新后的完整摘要）\n旧摘要\n\n"
       "【需要纳入摘要的对话内容】\n用户：你好\n\n"},
      {" ", "", "用户：plan the budget for next year\n\n", "Summarize this conversation for continuity",
       "【需要纳入摘要的对话内容】\n用户：plan the budget for next year\n\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = GenerateHistorySummary(Context::Background(), c.title, c.previous, c.dialogue);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The spaces survive because trimming is left to compactConvHistory.
    EXPECT_EQ(*got, " 要点一 ");
    // The last request belongs to this case. Message 0 carries the system prompt and message 1 the
    // assembled user text.
    nlohmann::json body = nlohmann::json::parse(fake.Requests().back().body);
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(c.system_starts)) << c.title;
    EXPECT_EQ(body["messages"][1]["content"], c.user);
  }
}

}  // namespace
}  // namespace qel
