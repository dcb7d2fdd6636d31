// The chat turn against the fake provider, one scripted reply per model
// round, with fake tools in the registry.
#include "service/assistant/chat_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/logger.h"
#include "common/utf8.h"
#include "service/ai/ai_test_env.h"
#include "service/assistant/chat_test_env.h"
#include "service/ai/llm.h"
#include "service/assistant/conversation.h"
#include "service/vault/test_vault.h"
#include "service/assistant/chat_tools_test_util.h"

namespace qel {
namespace {

using json = nlohmann::json;

using namespace chat_test;
const char* const kPath = kCompletions;

ChatTool Tool(const std::string& name, std::function<ChatToolResult(const ToolCallPart&)> fn) {
  ChatTool t;
  t.def = {{"type", "function"},
           {"function", {{"name", name}, {"description", name}, {"parameters", {{"type", "object"}}}}}};
  t.exec = [fn = std::move(fn)](const Context&, chatTurnState&, const ToolCallPart& call) { return fn(call); };
  return t;
}

ToolEvent Ev(const std::string& kind, const std::string& path) {
  ToolEvent ev;
  ev.Kind = kind;
  ev.Path = path;
  return ev;
}

class ChatTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_.MakeCurrent();
    env_.WriteChat(fake_.BaseURL(), "sk-local", "llama3");
    ChatToolSet set;
    set.tools.push_back(Tool("read_doc", [this](const ToolCallPart& call) {
      ++reads_;
      json args = json::parse(call.arguments, nullptr, false);
      const std::string path = args.is_object() ? args.value("path", "a.md") : "a.md";
      return ChatToolResult{"# " + path, Ev("doc_read", path), RetrievedDoc{path, "T " + path}};
    }));
    set.tools.push_back(Tool("create_doc", [](const ToolCallPart&) {
      ToolEvent ev = Ev("doc_pending", "personal/post/new.md");
      ev.Content = "# New";
      return ChatToolResult{"已生成", ev, std::nullopt};
    }));
    set.webSearch = Tool("web_search", [this](const ToolCallPart&) {
      ++searches_;
      return ChatToolResult{"found", Ev("web_searched", "q"), std::nullopt};
    });
    old_tools_ = ReplaceChatTools(std::move(set));
  }
  void TearDown() override { ReplaceChatTools(std::move(old_tools_)); }

  ChatTurnResult Run(ChatTurnRequest req, const Context& ctx = Context::Background()) {
    deltas_.clear();
    events_.clear();
    conversation_events_ = 0;
    ChatTurnCallbacks cb;
    cb.on_conversation = [this](uint64_t) { ++conversation_events_; };
    cb.on_event = [this](const ToolEvent& ev) { events_.push_back(ev.Kind); };
    cb.on_delta = [this](std::string_view text) {
      deltas_.emplace_back(text);
      if (on_delta_) on_delta_();
      return Error();
    };
    return StreamChat(ctx, vault_.session(), req, cb);
  }
  static ChatTurnRequest Ask(const std::string& message, uint64_t id = 0) {
    ChatTurnRequest req;
    req.message = message;
    req.conversation_id = id;
    return req;
  }
  std::vector<ChatMessage> Stored(uint64_t id) const { return GetMessages(vault_.db(), id).value_or({}); }
  std::vector<std::string> Roles(uint64_t id) const {
    std::vector<std::string> out;
    for (const ChatMessage& m : Stored(id)) out.push_back(m.Role + ":" + m.Content);
    return out;
  }
  json Body(size_t i) const { return json::parse(fake_.Requests().at(i).body); }
  bool Logged(std::string_view text) const {
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TestVault vault_{"qel_chat_turn"};
  FakeProvider fake_;
  ScopedAIConfig env_;
  ScopedLogCapture log_;
  ChatToolSet old_tools_;
  std::atomic<int> reads_{0}, searches_{0};
  std::vector<std::string> deltas_, events_;
  int conversation_events_ = 0;
  std::function<void()> on_delta_;
};

TEST_F(ChatTurnTest, NewConversationToolRoundAndStoredReply) {
  fake_.Script(kPath, Round({Content("先查一下"), Call("c1", "read_doc", R"({"path":"a.md"})"), Usage(10, 2)}));
  fake_.Script(kPath, Round({Call("c2", "read_doc", R"({"path":"a.md"})"), Call("c3", "read_doc", R"({"path":"b.md"})", 1)}));
  fake_.Script(kPath, Round({Content("答案［系统记录：x］"), Usage(20, 5)}));
  ChatTurnResult r = Run(Ask("预算是多少"));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(conversation_events_, 1);
  // The third round's text starts after a blank line; the stored reply
  // loses the annotation.
  EXPECT_EQ(deltas_, (std::vector<std::string>{"先查一下", "\n\n答案［系统记录：x］"}));
  EXPECT_EQ(r.reply, "先查一下\n\n答案");
  EXPECT_EQ(events_, (std::vector<std::string>{"doc_read", "doc_read", "doc_read"}));
  ASSERT_EQ(r.sources.size(), 2u);  // a.md read twice is listed once
  EXPECT_EQ(r.sources[0].RelPath, "a.md");
  EXPECT_EQ(r.sources[1].RelPath, "b.md");
  EXPECT_EQ(r.model, "llama3");
  ASSERT_TRUE(r.usage.has_value());
  EXPECT_EQ(r.usage->Prompt, 30);
  EXPECT_EQ(r.usage->Completion, 7);

  std::vector<ChatMessage> stored = Stored(r.conversation_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Content, "预算是多少");
  EXPECT_EQ(stored[1].Content, "先查一下\n\n答案");
  EXPECT_EQ(stored[1].ToolEvents.size(), 3u);
  EXPECT_EQ(stored[1].Model, "llama3");
  EXPECT_EQ(GetConversation(vault_.db(), r.conversation_id)->Title, "预算是多少");

  // The second request carries the assistant's calls and the tool answers.
  json second = Body(1);
  const json& msgs = second["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "先查一下");
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(msgs.back()["role"], "tool");
  EXPECT_EQ(msgs.back()["tool_call_id"], "c1");
  EXPECT_EQ(msgs.back()["content"], "# a.md");
  ASSERT_TRUE(second.contains("tools"));
  EXPECT_EQ(second["tools"].size(), 2u);  // no web_search without a search model
  // Without a search model the prompt says so last.
  EXPECT_TRUE(Body(0)["messages"][0]["content"].get<std::string>().ends_with(webSearchSection(false)));
}

TEST_F(ChatTurnTest, RoundCapForcesAFinalRoundWithoutTools) {
  // Every round asks for a tool; only the eighth is offered none.
  fake_.Script(kPath, Round({Call("c", "read_doc")}));
  ChatTurnResult r = Run(Ask("全部读一遍"));
  ASSERT_EQ(fake_.Requests().size(), 8u);
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(Body(i).contains("tools")) << i;
  json last = Body(7);
  EXPECT_FALSE(last.contains("tools"));
  EXPECT_EQ(last["messages"].back()["role"], "system");
  EXPECT_TRUE(last["messages"].back()["content"].get<std::string>().starts_with("已达到工具调用上限（8 轮）"));
  EXPECT_EQ(reads_, 7);  // the final round's calls are not run
  // No text in the whole turn: the eight-round error, the events still stored.
  EXPECT_EQ(r.err.id(), "service.error.there_s_a_lot_of_information_involved_in_this_pr_5b55b2");
  EXPECT_NE(r.err.message().find("检索了 8 轮"), std::string::npos);
  std::vector<ChatMessage> stored = Stored(r.conversation_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].ToolEvents.size(), 7u);
  EXPECT_TRUE(Logged("[chat] round 8 hit tool-round cap (8); forcing final answer without tools"));

  // With text in an earlier round that text is the reply, and English
  // questions get the English note.
  fake_.Rescript(kPath, Round({Content("partial"), Call("c", "read_doc")}));
  const size_t before = fake_.Requests().size();
  ChatTurnResult with_text = Run(Ask("read everything please"));
  EXPECT_TRUE(with_text.err.ok()) << with_text.err.message();
  EXPECT_TRUE(with_text.reply.starts_with("partial\n\npartial"));
  json final_en = Body(before + 7);
  EXPECT_TRUE(final_en["messages"].back()["content"].get<std::string>().starts_with(
      "The tool call limit (8 rounds) has been reached."));
}

TEST_F(ChatTurnTest, ThirdWebSearchIsRefused) {
  fake_.Script(kPath, Round({Call("s1", "web_search", "{}", 0), Call("s2", "web_search", "{}", 1),
                             Call("s3", "web_search", "{}", 2), Call("r1", "read_doc", "{}", 3)}));
  fake_.Script(kPath, Round({Content("ok")}));
  ChatTurnResult r = Run(Ask("查新闻"));
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(searches_, 2);
  EXPECT_EQ(reads_, 1);  // the other tool of the round still runs
  EXPECT_EQ(events_, (std::vector<std::string>{"web_searched", "web_searched", "doc_read"}));
  const json msgs = Body(1)["messages"];
  const json& refused = msgs[msgs.size() - 2];
  EXPECT_EQ(refused["tool_call_id"], "s3");
  EXPECT_EQ(refused["content"], "联网搜索已达本轮上限（2 次），不再执行；请基于已获得的资料回答");
}

TEST_F(ChatTurnTest, CardClaimGetsOneCorrectionThenARetraction) {
  fake_.Script(kPath, Round({Content("已生成文档，请在下方卡片中确认")}));
  fake_.Script(kPath, Round({Content("请在卡片上选择保存目录")}));
  ChatTurnResult r = Run(Ask("帮我写一篇周报"));
  ASSERT_TRUE(r.err.ok());
  ASSERT_EQ(fake_.Requests().size(), 2u);
  const json msgs = Body(1)["messages"];
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "已生成文档，请在下方卡片中确认");
  EXPECT_TRUE(msgs.back()["content"].get<std::string>().starts_with("系统核对："));
  const std::string retraction =
      "\n\n（系统更正：本轮没有成功调用任何写入工具，上面提到的卡片并不存在，你的数据没有任何改动。请再说一次你的要求，我重新执行。）";
  ASSERT_EQ(deltas_.size(), 3u);
  EXPECT_EQ(deltas_[2], retraction);
  EXPECT_TRUE(r.reply.ends_with(retraction));
  EXPECT_EQ(Stored(r.conversation_id).back().Content, r.reply);

  // The correction round calls the tool: no retraction.
  fake_.Rescript(kPath, Round({Content("已生成，请在下方卡片中确认")}));
  fake_.Script(kPath, Round({Call("d", "create_doc")}));
  fake_.Script(kPath, Round({Content("已生成文档，请在下方卡片中确认")}));
  ChatTurnResult fixed = Run(Ask("帮我写一篇周报"));
  EXPECT_FALSE(fixed.reply.ends_with(retraction));
  EXPECT_EQ(events_, std::vector<std::string>{"doc_pending"});

  // A reply with a patch block never triggers the correction.
  const size_t before = fake_.Requests().size();
  fake_.Rescript(kPath, Round({Content("请在下方卡片中确认\n```qel-patch\n<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n```")}));
  Run(Ask("改一下"));
  EXPECT_EQ(fake_.Requests().size(), before + 1);
}

TEST_F(ChatTurnTest, CancelKeepsThePartialText) {
  FakeReply slow = Round({Content("半"), Content("截")});
  slow.gap = std::chrono::seconds(30);
  fake_.Script(kPath, slow);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  on_delta_ = cancel;  // the page's stop button, right after the first piece
  const auto start = std::chrono::steady_clock::now();
  ChatTurnResult r = Run(Ask("长问题"), ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.reply, "半");
  EXPECT_EQ(Roles(r.conversation_id), (std::vector<std::string>{"user:长问题", "assistant:半"}));
  // Marked as cut off, for the page that opens the conversation again.
  const std::vector<ChatMessage> stored = Stored(r.conversation_id);
  ASSERT_EQ(stored[1].ToolEvents.size(), 1u);
  EXPECT_EQ(stored[1].ToolEvents[0].Kind, "stopped");
}

TEST_F(ChatTurnTest, DeadlineStoresWhatStreamedAndFails) {
  FakeReply slow = Round({Content("部分"), Content("later")});
  slow.gap = std::chrono::seconds(30);
  fake_.Script(kPath, slow);
  // The deadline comes while the provider holds back its second piece; it
  // leaves the turn's preparation (the key unsealed, the prompt built) time
  // to come before the first one on a busy machine.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ChatTurnResult r = Run(Ask("慢问题"), ctx);
  EXPECT_EQ(r.err.id(), "service.error.the_answer_took_longer_than_d_seconds_and_was_s_bfee03");
  EXPECT_EQ(r.reply, "部分");
  EXPECT_EQ(Roles(r.conversation_id), (std::vector<std::string>{"user:慢问题", "assistant:部分"}));
  EXPECT_TRUE(Stored(r.conversation_id)[1].ToolEvents.empty()) << "a reply that ran out of time was not stopped";
}

TEST_F(ChatTurnTest, RegenerateTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> before;  // role, content
    std::string message;
    FakeReply reply;
    bool fails;
    std::vector<std::string> after;
    bool old_sent;  // the old reply is in the history the model gets
  };
  const Case cases[] = {
      {"success replaces", {{"user", "q"}, {"assistant", "old"}}, "q", Round({Content("new")}), false,
       {"user:q", "assistant:new"}, false},
      {"failure keeps", {{"user", "q"}, {"assistant", "old"}}, "q", PlainReply(500, R"({"error":{"message":"down"}})"),
       true, {"user:q", "assistant:old"}, false},
      {"unstored message stored", {{"user", "q"}, {"assistant", "old"}}, "q2", Round({Content("new")}), false,
       {"user:q", "assistant:old", "user:q2", "assistant:new"}, true},
      {"last message a question", {{"user", "q"}}, "q", Round({Content("new")}), false, {"user:q", "assistant:new"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Conversation> conv = CreateConversation(vault_.session(), "t");
    ASSERT_TRUE(conv.ok());
    for (const auto& [role, content] : c.before) {
      ChatMessage m;
      m.Role = role;
      m.Content = content;
      ASSERT_TRUE(AddMessage(vault_.session(), conv->ID, m).ok());
    }
    fake_.Rescript(kPath, c.reply);
    ChatTurnRequest req = Ask(c.message, conv->ID);
    req.regenerate = true;
    ChatTurnResult r = Run(req);
    EXPECT_EQ(!r.err.ok(), c.fails) << r.err.message();
    EXPECT_EQ(Roles(conv->ID), c.after);
    EXPECT_EQ(fake_.Requests().back().body.find("\"old\"") != std::string::npos, c.old_sent);
  }
  // A regenerate without a conversation is a new one.
  fake_.Rescript(kPath, Round({Content("hi")}));
  ChatTurnRequest fresh = Ask("hello");
  fresh.regenerate = true;
  ChatTurnResult r = Run(fresh);
  EXPECT_EQ(Roles(r.conversation_id), (std::vector<std::string>{"user:hello", "assistant:hi"}));
}

TEST_F(ChatTurnTest, TwoTurnsAtOnceKeepAllFourMessages) {
  FakeReply reply = Round({Content("a"), Content("b")});
  reply.gap = std::chrono::milliseconds(50);
  fake_.Script(kPath, reply);
  Result<Conversation> conv = CreateConversation(vault_.session(), "t");
  ASSERT_TRUE(conv.ok());
  auto turn = [&](const std::string& q) {
    ChatTurnCallbacks cb;
    cb.on_delta = [](std::string_view) { return Error(); };
    return StreamChat(Context::Background(), vault_.session(), Ask(q, conv->ID), cb);
  };
  ChatTurnResult r1, r2;
  std::thread t1([&] { r1 = turn("one"); });
  std::thread t2([&] { r2 = turn("two"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1.err.ok());
  EXPECT_TRUE(r2.err.ok());
  std::vector<std::string> roles = Roles(conv->ID);
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{"assistant:ab", "assistant:ab", "user:one", "user:two"}));
}

TEST_F(ChatTurnTest, FailuresBeforeTheFirstRound) {
  // A vault switched away: nothing is written into it.
  ChatTurnRequest req = Ask("q");
  VaultSession stale = vault_.session();
  auto old = std::make_shared<VaultSnapshot>(*stale.vault);
  old->generation = stale.vault->generation + 1000;
  stale.vault = old;
  ChatTurnCallbacks cb;
  cb.on_delta = [](std::string_view) { return Error(); };
  ChatTurnResult r = StreamChat(Context::Background(), stale, req, cb);
  EXPECT_EQ(r.conversation_id, 0u);
  EXPECT_FALSE(r.err.ok());
  EXPECT_FALSE(r.usage.has_value());
  EXPECT_TRUE(ListConversations(vault_.db()).value().empty());

  // No AI configuration: the round fails with the configuration error; the
  // user message stays.
  env_.Write("");
  ChatTurnResult unconfigured = Run(Ask("q"));
  EXPECT_TRUE(IsError(unconfigured.err, ErrAINotConfigured())) << unconfigured.err.message();
  EXPECT_EQ(Roles(unconfigured.conversation_id), std::vector<std::string>{"user:q"});
}

// One streamed piece of reasoning text.
std::string Reasoning(const std::string& text) {
  return json{{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", text}}}}}}}.dump();
}
// A piece of the arguments of the call at `index`, without id or name.
std::string Arguments(const std::string& piece, int index = 0) {
  json call = {{"index", index}, {"function", {{"arguments", piece}}}};
  return json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump();
}

// A provider that misbehaves: the turn keeps no more than it may, ends
// with a text that says why, stores what it kept, and sends nothing huge
// back to the provider.
TEST_F(ChatTurnTest, MisbehavingProviders) {
  const std::string kib(1024, 'x');
  std::string han_mib;  // a little under 1 MiB of three-byte characters
  while (han_mib.size() + 3 <= (size_t{1} << 20)) han_mib += "\u4e2d";
  // Streams that never end (no "[DONE]"), and one that goes on after it.
  FakeReply endless_text;
  endless_text.events = {Content(kib)};
  endless_text.endless = true;
  FakeReply endless_reasoning;
  endless_reasoning.events = {Reasoning(kib)};
  endless_reasoning.endless = true;
  FakeReply after_done = Round({Content("done")});
  after_done.endless = true;
  std::vector<std::string> huge_call = {Call("big", "read_doc", "{\"path\":\"")};
  for (int i = 0; i < 40; ++i) huge_call.push_back(Arguments(std::string(64 * 1024, 'a')));
  FakeReply endless_call;
  endless_call.events = {Call("big", "read_doc", "{\"path\":\""), Arguments(std::string(64 * 1024, 'a'))};
  endless_call.endless = true;
  FakeReply stall;
  stall.stall = true;
  const std::string saved = "service.error.the_answer_grew_past_d_mib_and_was_stopped_what_2b1a1d";
  struct Case {
    std::string name;
    FakeReply reply;                  // every round's
    std::chrono::milliseconds limit;  // of the turn, 0 for none
    std::string err_id;
    size_t reply_bytes;  // stored; 0: no assistant message at all
  } cases[] = {
      {"endless deltas", endless_text, {}, saved, kMaxAnswerBytes},
      {"deltas after the end", after_done, {}, "", 4},
      // Cut inside a character: the stored text stays valid UTF-8.
      {"one huge answer", Round({Content(han_mib), Content(han_mib), Content(han_mib), Content(han_mib),
                                 Content(han_mib)}),
       {}, saved, 4 * han_mib.size() + 3},
      {"endless reasoning", endless_reasoning, {}, saved, 0},
      {"huge tool-call arguments every round", Round(huge_call), {},
       "service.error.there_s_a_lot_of_information_involved_in_this_pr_5b55b2", 0},
      {"endless tool-call arguments", endless_call, {}, saved, 0},
      {"a stall", stall, std::chrono::milliseconds(1500),
       "service.error.the_answer_took_longer_than_d_seconds_and_was_s_bfee03", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Rescript(kPath, c.reply);
    const size_t before = fake_.Requests().size();
    reads_ = 0;
    auto [ctx, cancel] = c.limit.count() > 0 ? Context::WithTimeout(Context::Background(), c.limit)
                                             : Context::WithCancel(Context::Background());
    ChatTurnResult r = Run(Ask("q"), ctx);
    cancel();
    EXPECT_EQ(r.err.id(), c.err_id) << r.err.message();
    EXPECT_EQ(r.reply.size(), c.reply_bytes);
    EXPECT_TRUE(utf8::Valid(r.reply));
    // The page saw what was stored, not a byte more.
    size_t streamed = 0;
    for (const std::string& d : deltas_) streamed += d.size();
    EXPECT_EQ(streamed, c.reply_bytes);
    std::vector<ChatMessage> stored = Stored(r.conversation_id);
    ASSERT_EQ(stored.size(), c.reply_bytes > 0 ? 2u : 1u);
    if (c.reply_bytes > 0) {
      EXPECT_EQ(stored[1].Content, r.reply);
    }
    EXPECT_EQ(reads_, 0);  // no call of the huge arguments ran
    // Whatever the provider sent, the requests of the turn stay small.
    const std::vector<FakeRequest> reqs = fake_.Requests();
    for (size_t i = before; i < reqs.size(); ++i) EXPECT_LT(reqs[i].body.size(), 256u * 1024) << i;
    if (c.name.starts_with("huge tool-call")) {
      // The cut call went back as an empty object, answered with the refusal.
      const json msgs = Body(before + 1)["messages"];
      EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"][0]["function"]["arguments"], "{}");
      EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"][0]["id"], "big");
      EXPECT_TRUE(msgs.back()["content"].get<std::string>().starts_with(
          "read_doc 参数解析失败: 参数超过 1048576 字节的上限"))
          << msgs.back()["content"];
      EXPECT_EQ(reqs.size() - before, static_cast<size_t>(kMaxChatRounds));
    }
  }
}

}  // namespace
}  // namespace qel
