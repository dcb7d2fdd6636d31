// The chat routes: the request checks, the event stream of one turn (run
// through its chunked body as the server would), and the session routes.
#include "controller/chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/db.h"
#include "service/ai/ai_test_env.h"
#include "service/assistant/chat_test_env.h"
#include "service/assistant/chat_tools.h"
#include "service/assistant/chat_tools_test_util.h"
#include "service/assistant/conversation.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

using json = nlohmann::json;

using namespace chat_test;
// The provider endpoint the fake replies are scripted for, not the path of the route under test.
const char* const kPath = kCompletions;

// Sets no Accept-Language; the tests using it as it is expect Chinese texts.
Request Post(std::string body) {
  Request req;
  req.method = "POST";
  req.path = "/api/chat";
  req.body = std::move(body);
  return req;
}
// An empty id still makes a query parameter, present but blank. The handlers are called directly,
// so the method and path do not choose one.
Request WithID(const char* method, const std::string& id) {
  Request req;
  req.method = method;
  req.path = "/api/chat/session";
  req.query.emplace("id", id);
  return req;
}

// Runs the handlers against a test vault, a fake provider and three stub tools. A test scripts the
// provider's rounds, calls a handler and passes the reply to Stream, which is what makes the turn
// run.
class ChatRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_.MakeCurrent();  // the handlers take the current vault's database, as at run time
    // The model name written here is the one the closing event must report.
    env_.WriteChat(fake_.BaseURL(), "sk-local", "llama3");
    ChatToolSet set;
    ChatTool read;
    read.def = {{"type", "function"}, {"function", {{"name", "read_doc"}, {"parameters", {{"type", "object"}}}}}};
    // The path comes from the scripted call's arguments, so a test decides which document is read.
    // The returned RetrievedDoc is what ends up in the turn's sources.
    read.exec = [](const Context&, chatTurnState&, const ToolCallPart& call) {
      const std::string path = json::parse(call.arguments).value("path", "");
      ToolEvent ev;
      ev.Kind = "doc_read";
      ev.Path = path;
      return ChatToolResult{"text", ev, RetrievedDoc{path, "Title"}};
    };
    set.tools.push_back(read);
    ChatTool create;
    create.def = {{"type", "function"}, {"function", {{"name", "create_doc"}, {"parameters", {{"type", "object"}}}}}};
    // Leaves Content unset on purpose of the wire test, which expects an empty "content" member
    // and not a missing one.
    create.exec = [](const Context&, chatTurnState&, const ToolCallPart&) {
      ToolEvent ev;
      ev.Kind = "doc_pending";
      ev.Path = "personal/post/n.md";
      return ChatToolResult{"ok", ev, std::nullopt};
    };
    set.tools.push_back(create);
    ChatTool memory;
    memory.def = {{"type", "function"}, {"function", {{"name", "save_memory"}, {"parameters", {{"type", "object"}}}}}};
    memory.exec = [](const Context&, chatTurnState&, const ToolCallPart&) {
      ToolEvent ev;
      ev.Kind = "memory_pending";
      ev.Path = "记住";
      ev.Content = "新全文";
      // The null base checks that a null member reaches the page as null and is not dropped.
      ev.Transient = {{"mode", "append"}, {"entry", "- [2026-01-02] 记住"}, {"base", nullptr}};
      return ChatToolResult{"ok", ev, std::nullopt};
    };
    set.tools.push_back(memory);
    // ReplaceChatTools hands back the set it replaced. TearDown puts it back, or the stubs would
    // stay in place for later tests in the same process.
    old_tools_ = ReplaceChatTools(std::move(set));
  }
  void TearDown() override {
    ReplaceChatTools(std::move(old_tools_));
  }

  // The events the stream of a reply carries, parsed, and the raw text.
  std::vector<json> Stream(const Response& res) {
    // Cleared first because one test may read several streams, and the checks on raw_ concern the
    // latest.
    raw_.clear();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "text/event-stream");
    EXPECT_TRUE(res.chunked.has_value());
    if (!res.chunked) return {};
    // The turn runs here, synchronously. Returning true tells the body that the piece was written.
    res.chunked->run(Context::Background(), [this](std::string_view piece) {
      raw_ += piece;
      return true;
    });
    std::vector<json> events;
    size_t at = 0;
    // Splits at blank lines. JSON escapes line breaks inside strings, so a delta holding "\n\n"
    // does not split its event. For "data: {}" and its blank line, the break is found at 8, the
    // line is 8 characters long, and at moves to 10.
    for (size_t end; (end = raw_.find("\n\n", at)) != std::string::npos; at = end + 2) {
      const std::string line = raw_.substr(at, end - at);
      EXPECT_TRUE(line.starts_with("data: ")) << line;
      // Skips the six characters of "data: ".
      events.push_back(json::parse(line.substr(6)));
    }
    // Bytes after the last blank line would leave at short of the end, so a cut-off event fails
    // here.
    EXPECT_EQ(at, raw_.size()) << "the stream ends with a whole event";
    return events;
  }

  TestVault vault_{"qel_chat_routes"};
  FakeProvider fake_;
  ScopedAIConfig env_;
  ChatToolSet old_tools_;
  // The latest stream as sent, for checks on exact bytes and for failure messages.
  std::string raw_;
};

// The first five bodies fail to bind, through bad JSON or a member of the wrong type. The last two
// bind but carry no content, which has its own message; one of them shows that refs alone are not
// enough.
TEST_F(ChatRoutesTest, RequestsThatDoNotStartAStream) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "请提供消息内容"},
      {R"({"message": 5})", "请提供消息内容"},
      {R"({"message": "q", "conversation_id": 1.5})", "请提供消息内容"},
      {R"({"message": "q", "files": [{"name": 1}]})", "请提供消息内容"},
      {R"({"message": "q", "images": "a.png"})", "请提供消息内容"},
      {R"({"message": "  ", "refs": ["personal/post/a.md"]})", "请提供消息内容或附件"},
      {R"({})", "请提供消息内容或附件"},
  };
  for (const auto& c : cases) {
    Response res = HandleChatStream(Post(c.body));
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_FALSE(res.chunked.has_value());
    EXPECT_EQ(json::parse(res.body)["error"], c.error) << c.body;
  }
  // A blank message with an image or a file starts a stream.
  EXPECT_TRUE(HandleChatStream(Post(R"({"message": " ", "images": ["/attachments/2025/a.png"]})")).chunked.has_value());
  // The message is missing here, which binds as blank. Neither of these two bodies is run, so no
  // provider reply has to be scripted.
  EXPECT_TRUE(HandleChatStream(Post(R"({"files": [{"name": "a.txt", "content": "x"}]})")).chunked.has_value());
}

// Four provider rounds make one turn: text with a read, a second read of the same document, a
// proposal, then the answer in two pieces.
TEST_F(ChatRoutesTest, TheWireOfOneTurn) {
  fake_.Script(kPath, Round({Content("先读"), Call("c1", "read_doc", R"({"path":"personal/post/a.md"})")}));
  fake_.Script(kPath, Round({Call("c2", "read_doc", R"({"path":"personal/post/a.md"})")}));
  fake_.Script(kPath, Round({Call("c3", "create_doc", "{}")}));
  fake_.Script(kPath, Round({Content("好了"), Content("。")}));
  std::vector<json> events = Stream(HandleChatStream(Post(R"({"message": "写一篇", "conversation_id": 0})")));
  // One conversation id, one delta, two reads, one proposal, two deltas and the closing event: 1 +
  // 1 + 2 + 1 + 2 + 1 = 8.
  ASSERT_EQ(events.size(), 8u) << raw_;
  ASSERT_TRUE(events[0].contains("conversation_id"));
  const uint64_t id = events[0]["conversation_id"];
  EXPECT_NE(id, 0u);
  EXPECT_EQ(events[1], json({{"delta", "先读"}}));
  EXPECT_EQ(events[2], json({{"doc_read", "personal/post/a.md"}}));
  EXPECT_EQ(events[3], json({{"doc_read", "personal/post/a.md"}}));
  // An object payload keeps an empty content member.
  EXPECT_EQ(events[4], json({{"doc_pending", {{"path", "personal/post/n.md"}, {"content", ""}}}}));
  EXPECT_EQ(events[5], json({{"delta", "\n\n好了"}}));  // a later round's first piece after a blank line
  EXPECT_EQ(events[6], json({{"delta", "。"}}));
  const json& end = events.back();
  EXPECT_EQ(end["done"], true);
  EXPECT_EQ(end["conversation_id"], id);
  // The document was read twice and has two read events, yet it is listed once as a source.
  EXPECT_EQ(end["sources"], json::parse(R"([{"rel_path":"personal/post/a.md","title":"Title"}])"));
  EXPECT_EQ(end["model"], "llama3");
  EXPECT_TRUE(end["usage"].is_object());
  // Members in name order, one compact line each.
  EXPECT_NE(raw_.find("data: {\"conversation_id\":" + std::to_string(id) + ",\"done\":true,\"model\":\"llama3\","),
            std::string::npos)
      << raw_;

  // No document read: sources null.
  fake_.Rescript(kPath, Round({Content("hi")}));
  events = Stream(HandleChatStream(Post(json{{"message", "hello"}, {"conversation_id", id}}.dump())));
  // The id is announced again although the request named the conversation; then come one delta and
  // the closing event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json({{"conversation_id", id}}));
  EXPECT_TRUE(events[2]["sources"].is_null());
}

// The page applies a memory proposal against the document as it is then:
// the live event carries what it needs beside the proposal.
TEST_F(ChatRoutesTest, AMemoryProposalCarriesItsModeEntryAndBase) {
  fake_.Script(kPath, Round({Call("c1", "save_memory", "{}")}));
  fake_.Script(kPath, Round({Content("好")}));
  std::vector<json> events = Stream(HandleChatStream(Post(R"({"message": "记住这个"})")));
  // Guards the index below: event 0 is the conversation id, event 1 the proposal.
  ASSERT_GE(events.size(), 2u) << raw_;
  EXPECT_EQ(events[1], json::parse(R"({"memory_pending":{"path":"记住","content":"新全文","mode":"append",
                                       "entry":"- [2026-01-02] 记住","base":null}})"));
}

TEST_F(ChatRoutesTest, FailuresEndWithTheErrorEvent) {
  // A shortened deadline in the middle of a round.
  FakeReply slow = Round({Content("部分"), Content("late")});
  // The second piece would come only after 30 seconds, so the 1.5 second limit falls between the
  // two. The first piece is thus sent and the second is not.
  slow.gap = std::chrono::seconds(30);
  fake_.Script(kPath, slow);
  std::vector<json> events = Stream(HandleChatStreamWithin(Post(R"({"message": "慢"})"), std::chrono::milliseconds(1500)));
  ASSERT_EQ(events.size(), 3u) << raw_;
  EXPECT_EQ(events[1], json({{"delta", "部分"}}));
  // The wording names 300 seconds although this run was stopped at 1.5, so the text does not
  // follow the limit passed in.
  EXPECT_EQ(events[2]["error"], "本轮回答超过 300 秒，已停止；已生成的内容已保存");
  EXPECT_EQ(events[2]["conversation_id"], events[0]["conversation_id"]);
  EXPECT_TRUE(events[2]["usage"].is_object());
  EXPECT_FALSE(events[2].contains("done"));

  // No AI configuration: the error names it for the page.
  env_.Write("");
  events = Stream(HandleChatStream(Post(R"({"message": "q"})")));
  // The conversation id is sent before the missing configuration is found, so the error event can
  // refer to it.
  ASSERT_EQ(events.size(), 2u) << raw_;
  EXPECT_EQ(events[1]["code"], "ai_config_required");
  EXPECT_EQ(events[1]["conversation_id"], events[0]["conversation_id"]);

  // A conversation that does not exist: nothing is made.
  events = Stream(HandleChatStream(Post(R"({"message": "q", "conversation_id": 999999})")));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().contains("error"));
  // No round ran, so there is no usage to report, unlike after the timeout above.
  EXPECT_TRUE(events.back()["usage"].is_null());
}

// The stream's error event is worded in the request's language.
TEST_F(ChatRoutesTest, TheErrorEventInTheRequestsLanguage) {
  // One scripted reply serves all rounds: the model keeps asking for another read and gives no
  // answer, which drives the first two cases to the limit of 8 rounds. The third case fails over
  // its picture instead.
  fake_.Script(kPath, Round({Call("c", "read_doc", R"({"path":"a.md"})")}));
  struct Case {
    std::string body;
    std::string lang;
    std::string error;
  } cases[] = {
      {R"({"message": "read everything"})", "en-US",
       "This question involves a lot of material, and 8 rounds of searching still produced no answer. Please split "
       "the question up or make it more specific and try again"},
      {R"({"message": "全部读一遍"})", "zh-CN",
       "这个问题涉及的资料较多，检索了 8 轮仍未整理出回答。请把问题拆小或说得更具体一些再试"},
      {R"({"message": "what is this", "images": ["/attachments/2026/a.png"]})", "en-US",
       "The current model cannot read pictures. In the AI settings, choose a model under \"Vision\" that can "
       "(such as Qwen), then try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request req = Post(c.body);
    // The same failure is asked for in two languages, so the header and not the message has to
    // decide the wording.
    req.headers.emplace("Accept-Language", c.lang);
    std::vector<json> events = Stream(HandleChatStream(req));
    ASSERT_FALSE(events.empty()) << raw_;
    EXPECT_EQ(events.back()["error"], c.error) << raw_;
  }
}

// Follows one conversation through list, read and delete. The steps depend on each other: the list
// must hold one entry before the deletion and none after it.
TEST_F(ChatRoutesTest, SessionRoutes) {
  Result<Conversation> c = CreateConversation(vault_.session(), "标题");
  ASSERT_TRUE(c.ok());
  ChatMessage m;
  m.Content = "问";
  ASSERT_TRUE(AddMessage(vault_.session(), c->ID, m).ok());

  Response list = HandleListChatSessions(Request{});
  ASSERT_EQ(list.status, 200);
  json conversations = json::parse(list.body)["conversations"];
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0]["title"], "标题");

  Response one = HandleGetChatSession(WithID("GET", std::to_string(c->ID)));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body)["messages"][0]["content"], "问");
  // Reading an unknown id gives an empty list, while deleting one below gives 404.
  EXPECT_EQ(json::parse(HandleGetChatSession(WithID("GET", "424242")).body), json::parse(R"({"messages":[]})"));

  // One case for each way an id fails to parse: empty, no digits, a sign, and trailing text after
  // a valid number.
  for (const char* bad : {"", "abc", "-1", "1x"}) {
    EXPECT_EQ(HandleGetChatSession(WithID("GET", bad)).status, 400) << bad;
    Response del = HandleDeleteChatSession(WithID("DELETE", bad));
    EXPECT_EQ(del.status, 400) << bad;
    EXPECT_EQ(json::parse(del.body)["error"], "请提供会话 ID");
  }
  // A conversation that is not there is the client's miss, not a failure.
  Response unknown = HandleDeleteChatSession(WithID("DELETE", "424242"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["error"], "会话不存在，可能已被删除");

  Response deleted = HandleDeleteChatSession(WithID("DELETE", std::to_string(c->ID)));
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(json::parse(deleted.body), json::parse(R"({"message":"会话已删除"})"));
  EXPECT_TRUE(json::parse(HandleListChatSessions(Request{}).body)["conversations"].empty());

  // The database gone: the reads answer 500.
  vault_.db().Close();
  EXPECT_EQ(HandleListChatSessions(Request{}).status, 500);
  EXPECT_EQ(json::parse(HandleGetChatSession(WithID("GET", "1")).body)["error"], "读取会话失败");
}

}  // namespace
}  // namespace qel
