/*
 * Runs the connection tests against a fake provider and checks both what was sent and how replies
 * are worded. Each test queues replies by path, calls TestProviderConnection or ProbeSlots, and
 * then reads the result and the recorded requests. Replies are handed out in the order they were
 * queued, so the order of the cases in a table matters. Expected texts are those of the message
 * catalog, in Chinese unless a test asks for English.
 */
#include "service/ai/aiprobe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/logger.h"
#include "common/utf8.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/fake_provider.h"

namespace qel {
namespace {

namespace b = preset_base;
using json = nlohmann::json;

// The smallest useful chat reply: one choice and no search evidence.
constexpr char kOK[] = R"({"choices":[{"finish_reason":"stop","message":{"content":"ok"}}]})";
// Path of the fixed rerank service, which differs from the path prefix of the chat and embedding
// calls to the same host.
constexpr char kRerankPath[] = "/api/v1/services/rerank/text-rerank/text-rerank";

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Reach(fake_); }

  // Bodies sent to one path, in the order they were recorded. A body that is not JSON throws here
  // and fails the test.
  std::vector<json> Bodies(const std::string& path) const {
    std::vector<json> out;
    for (const FakeRequest& r : fake_.Requests()) {
      if (r.path == path) out.push_back(json::parse(r.body));
    }
    return out;
  }

  ScopedAIConfig env_;
  FakeProvider fake_{{"api.openai.com", "dashscope.aliyuncs.com", "api.deepseek.com"}};
};

// The first reply is a 400 that names max_tokens, so probeChat must drop the field and ask once
// more. The result comes from the second reply, and both bodies are checked: 64 in the first, no
// such member in the second.
TEST_F(ProbeTest, ChatRetriesATokenCapRejectionWithoutTheCap) {
  fake_.Script("/v1/chat/completions",
               PlainReply(400, R"({"error":{"message":"Unsupported parameter: 'max_tokens'"}})"));
  fake_.Script("/v1/chat/completions", PlainReply(200, kOK));
  ProbeResult r = TestProviderConnection(Context::Background(), "text", b::kOpenAI, "sk-1", "gpt-4o");
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.model, "gpt-4o");
  std::vector<json> sent = Bodies("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["max_tokens"], 64);
  EXPECT_FALSE(sent[1].contains("max_tokens"));
  EXPECT_EQ(fake_.Requests()[0].Header("Authorization"), "Bearer sk-1");
}

// One table for the wording of statuses and of 200 replies. Every case must cause exactly one
// request: a 400 or 422 that mentions the token limit would trigger a second one and shift the
// replies of all later cases.
TEST_F(ProbeTest, StatusAndBodyDiagnoses) {
  struct Case {
    const char* name;
    const char* target;
    std::string_view base;
    FakeReply reply;
    // Compared as a beginning only, because the end quotes the reply's body.
    std::string detail_prefix;  // empty: ok
    std::string warning;
  };
  const std::string path_ds = "/compatible-mode/v1/chat/completions";
  const Case cases[] = {
      {"not activated, any case", "text", b::kDashScope,
       PlainReply(404, R"({"code":"ModelNotOpen","message":"Model not open"})"),
       "HTTP 404 · 模型名称存在，但当前账号还没有开通它", ""},
      {"plain 404", "text", b::kDashScope, PlainReply(404, "not found"), "HTTP 404 · 接口地址或模型名称不存在", ""},
      {"bad key", "text", b::kDashScope, PlainReply(401, ""), "HTTP 401 · API Key 无效或没有该模型的权限", ""},
      {"server error", "text", b::kDashScope, PlainReply(503, "  busy \n now "),
       "HTTP 503 · 服务端错误，稍后再试 · busy now", ""},
      {"no choices", "text", b::kDashScope, PlainReply(200, R"({"choices":[]})"), "",
       "连接正常，但该模型没有返回任何内容，实际使用时可能得到空回复"},
      {"search hits", "search", b::kDashScope,
       PlainReply(200, R"({"choices":[{}],"search_info":{"search_results":[{},{},{}]}})"), "", ""},
      {"search without evidence", "search", b::kDashScope, PlainReply(200, R"({"choices":[{}],"citations":[]})"), "",
       "联网参数已被接受，但该平台没有在响应里回传检索结果，无法确认本次真的联网"},
      {"vision", "vision", b::kDashScope, PlainReply(200, kOK), "", ""},
  };
  // Each request takes the next reply of the queue.
  for (const Case& c : cases) fake_.Script(path_ds, c.reply);
  // A second loop, so that the whole queue is in place before the first request takes from it.
  for (const Case& c : cases) {
    ProbeResult r = TestProviderConnection(Context::Background(), c.target, c.base, "sk-1", "qwen3.7-plus");
    if (c.detail_prefix.empty()) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.detail;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.detail.substr(0, c.detail_prefix.size()), c.detail_prefix) << c.name << ": " << r.detail;
    }
    EXPECT_EQ(r.warning, c.warning) << c.name;
    // The three entries of search_results give 3; the search_info around them adds nothing. Every
    // other case must leave hits at zero.
    EXPECT_EQ(r.hits, std::string_view(c.name) == "search hits" ? 3 : 0) << c.name;
  }
  std::vector<json> sent = Bodies(path_ds);
  // Equal counts show that no case was sent twice or skipped, which the fixed indexes below rely
  // on.
  ASSERT_EQ(sent.size(), std::size(cases));
  // Indexes follow the table: 0 is the first text case, 5 is "search hits" and 7 is "vision".
  // Inserting a case before them means renumbering.
  EXPECT_EQ(sent[0]["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(sent[5]["enable_search"], true);  // the preset's search patch
  // 22 is the length of "data:image/png;base64,". The image is the second content part, after the
  // question.
  EXPECT_EQ(sent[7]["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().substr(0, 22),
            "data:image/png;base64,");
}

// The body is 2 MiB, twice what a probe reads. Going over the limit cuts the reply instead of
// failing the exchange, so the outcome is an unreadable reply, with the preview cut to 200
// characters and an ellipsis.
TEST_F(ProbeTest, ALongBodyIsReadUpToOneMebibyte) {
  fake_.Script("/v1/chat/completions", PlainReply(200, std::string(2u << 20, 'x')));
  ProbeResult r = TestProviderConnection(Context::Background(), "text", b::kOpenAI, "sk-1", "gpt-4o");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "返回内容无法解析：" + std::string(200, 'x') + "…");
}

// Covers the two tests that do not use the chat endpoint. The embedding replies are taken in turn:
// three numbers give dims 3, and an empty vector fails with its own message although the status is
// 200.
TEST_F(ProbeTest, EmbedAndRerank) {
  fake_.Script("/v1/embeddings", PlainReply(200, R"({"data":[{"embedding":[0.1,0.2,0.3]}]})"));
  fake_.Script("/v1/embeddings", PlainReply(200, R"({"data":[{"embedding":[]}]})"));
  ProbeResult e = TestProviderConnection(Context::Background(), "embed", b::kOpenAI, "sk-1", "text-embedding-3-small");
  EXPECT_TRUE(e.ok) << e.detail;
  EXPECT_EQ(e.dims, 3);
  EXPECT_EQ(TestProviderConnection(Context::Background(), "embed", b::kOpenAI, "sk-1", "m").detail,
            "嵌入接口返回了空向量");

  fake_.Script(kRerankPath, PlainReply(200, R"({"output":{"results":[{"index":0}]}})"));
  ProbeResult ok = TestProviderConnection(Context::Background(), "rerank", b::kDashScope, "sk-2", "gte-rerank-v2");
  EXPECT_TRUE(ok.ok) << ok.detail;
  // One request so far. The same count after the refused platform below proves that nothing more
  // was sent.
  ASSERT_EQ(Bodies(kRerankPath).size(), 1u);
  EXPECT_EQ(Bodies(kRerankPath)[0]["parameters"]["top_n"], 1);

  // A platform without rerank: nothing is sent, and the log names the
  // rerank service's host.
  ScopedLogCapture logs;
  ProbeResult no = TestProviderConnection(Context::Background(), "rerank", b::kOpenAI, "sk-1", "gte-rerank-v2");
  EXPECT_FALSE(no.ok);
  EXPECT_NE(no.detail.find("「OpenAI」没有重排接口"), std::string::npos) << no.detail;
  EXPECT_EQ(Bodies(kRerankPath).size(), 1u);
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("target=rerank, endpoint=dashscope.aliyuncs.com") != std::string::npos;
  }));
}

// Each case must stop before the network. A blank key counts as missing, and the unknown target
// needs a key and a model to get past the earlier checks. The DeepSeek case passes those too and
// stops because its preset has no search.
TEST_F(ProbeTest, NothingIsSentWithoutKeyModelOrSearch) {
  const size_t before = fake_.Requests().size();
  struct Case {
    const char* target;
    std::string_view base;
    const char* key;
    const char* model;
    std::string detail;
  };
  // The search message lists the platforms in preset order, so adding or renaming a preset that
  // can search changes this text.
  const Case cases[] = {
      {"text", b::kOpenAI, " ", "gpt-4o", "尚未填写 API Key"},
      {"text", b::kOpenAI, "sk-1", "", "尚未填写模型名称"},
      {"nope", b::kOpenAI, "sk-1", "m", "未知的测试项目"},
      {"search", b::kDeepSeek, "sk-1", "deepseek-flash",
       "「DeepSeek」没有联网搜索接口。请在「联网」里换一个支持联网的平台（当前支持：阿里云百炼（通义千问）、"
       "阿里云百炼 · 国际站（新加坡）、智谱 GLM、OpenAI）"},
  };
  for (const Case& c : cases) {
    ProbeResult r = TestProviderConnection(Context::Background(), c.target, c.base, c.key, c.model);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, c.detail) << c.target;
    // A generous bound: these results are built locally and should take next to no time.
    EXPECT_LT(r.latency_ms, 1000);
  }
  // Compared with the count taken at the start, so the check covers all cases together.
  EXPECT_EQ(fake_.Requests().size(), before);
}

// An English request gets every diagnosis in English.
TEST_F(ProbeTest, DiagnosesInEnglish) {
  // Only two cases reach the fake, the ones expecting HTTP 401 and the empty reply, and they take
  // these replies in that order. The others stop earlier or go to a local address.
  fake_.Script("/v1/chat/completions", PlainReply(401, R"({"error":{"message":"bad key"}})"));
  fake_.Script("/v1/chat/completions", PlainReply(200, R"({"choices":[]})"));
  struct Case {
    const char* target;
    std::string_view base;
    const char* key;
    const char* model;
    std::string detail;  // its beginning
    std::string warning;
  };
  const Case cases[] = {
      {"text", b::kOpenAI, " ", "gpt-4o", "No API key entered yet", ""},
      {"text", b::kOpenAI, "sk-1", "", "No model name entered yet", ""},
      {"nope", b::kOpenAI, "sk-1", "m", "Unknown test", ""},
      {"search", b::kDeepSeek, "sk-1", "deepseek-flash",
       "\u201cDeepSeek\u201d has no web search endpoint. Under \u201cWeb search\u201d, choose a platform that searches "
       "the web (supported now: ",
       ""},
      {"rerank", b::kOpenAI, "sk-1", "gte-rerank-v2", "\u201cOpenAI\u201d has no rerank endpoint.", ""},
      {"text", b::kOpenAI, "sk-1", "gpt-4o",
       "HTTP 401 \u00b7 The API key is invalid or has no access to this model \u00b7 ", ""},
      {"text", b::kOpenAI, "sk-1", "gpt-4o", "", "The connection works, but the model returned nothing"},
      {"text", "http://127.0.0.1:1/v1", "sk-1", "m", "Cannot connect to 127.0.0.1:1: ", ""},
  };
  for (const Case& c : cases) {
    // Both texts are in the trace because either may be empty; together they identify the failing
    // case.
    SCOPED_TRACE(c.detail + c.warning);
    ProbeResult r = TestProviderConnection(Context::Background(), c.target, c.base, c.key, c.model, "en-US");
    EXPECT_TRUE(r.detail.starts_with(c.detail)) << r.detail;
    // An empty expectation is the beginning of any text, so emptiness is compared separately: a
    // passing case must have no detail at all.
    EXPECT_EQ(r.detail.empty(), c.detail.empty()) << r.detail;
    EXPECT_TRUE(r.warning.starts_with(c.warning)) << r.warning;
    for (const std::string& text : {r.detail, r.warning}) {
      // Goes through the text character by character and fails on any Chinese one. This also
      // covers the part after the compared beginning, where a verb filled with an untranslated
      // label would show up. DecodeRune reports the byte length that moves the index on.
      for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        EXPECT_FALSE(utf8::IsHan(utf8::DecodeRune(std::string_view(text).substr(i), &len))) << text;
        i += len;
      }
    }
  }
}

// Three ways to get no full reply, each with its own message: the deadline passes after the
// headers, the caller cancels, and the connection is refused.
TEST_F(ProbeTest, TimeoutsAndCancel) {
  FakeReply stall;
  stall.stall = true;
  fake_.Script("/v1/chat/completions", stall);
  // The deadline falls after the reply's headers have arrived: two seconds
  // leave room for a sanitizer build on a machine busy with other work.
  auto [short_ctx, cancel_short] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  // The stalled reply has delivered its 200 but no complete body, so the message must say that the
  // request was accepted. The shorter deadline of the outer context ends the probe long before its
  // own 30 seconds.
  ProbeResult late = TestProviderConnection(short_ctx, "text", b::kOpenAI, "sk-1", "gpt-4o");
  EXPECT_EQ(late.detail.substr(0, std::string("api.openai.com 已接受请求（HTTP 200）").size()),
            "api.openai.com 已接受请求（HTTP 200）")
      << late.detail;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled while the request waits on the stalled reply.
  std::thread canceller([this, &cancel] {
    // Two stalls, because the timed-out request above was the first. Waiting for the second makes
    // sure the cancellation hits a request in progress and not one yet to be sent.
    fake_.WaitForStalls(2);
    cancel();
  });
  ProbeResult cancelled = TestProviderConnection(ctx, "text", b::kOpenAI, "sk-1", "gpt-4o");
  // Joined before the checks go on, since the thread uses cancel by reference.
  canceller.join();
  EXPECT_EQ(cancelled.detail, "测试已取消");
  cancel_short();

  // A host that does not answer at all.
  ProbeResult refused = TestProviderConnection(Context::Background(), "text", "http://127.0.0.1:1/v1", "sk-1", "m");
  // The size is in bytes, taken from the same literal, so the cut falls exactly after the expected
  // beginning. What follows is the system's own error text, which differs between machines.
  EXPECT_EQ(refused.detail.substr(0, std::string("无法连接到 127.0.0.1:1：").size()), "无法连接到 127.0.0.1:1：")
      << refused.detail;
}

// Only chat has an address and a key. Embed and rerank set just a model, and vision and search set
// nothing, yet all five must pass, so the binding has to fill their gaps from the chat slot.
TEST_F(ProbeTest, SlotsKeepTheirOrderRunFourAtATimeAndSkipRepeats) {
  AIConfig cfg;
  cfg.Keys.push_back(AIKey{"k1", std::string(b::kDashScope), "sk-dash"});
  cfg.Slots.emplace();
  cfg.Slots->Chat = AISlot{"own", "dashscope", std::string(b::kDashScope), "k1", "qwen3.7-plus", {}};
  cfg.Slots->Embed.Model = "text-embedding-v4";
  cfg.Slots->Rerank.Model = "gte-rerank-v2";
  FakeReply slow = PlainReply(200, kOK);
  slow.delay = std::chrono::milliseconds(300);
  // Chat, vision and search all post to this path. One queued reply serves the three, as the fake
  // goes on giving the last one.
  fake_.Script("/compatible-mode/v1/chat/completions", slow);
  FakeReply slow_embed = PlainReply(200, R"({"data":[{"embedding":[1,2]}]})");
  slow_embed.delay = slow.delay;
  fake_.Script("/compatible-mode/v1/embeddings", slow_embed);
  FakeReply slow_rerank = PlainReply(200, R"({"output":{"results":[{"index":1}]}})");
  slow_rerank.delay = slow.delay;
  fake_.Script(kRerankPath, slow_rerank);

  // Six names with embed twice, so five results are expected. The second embed is dropped and the
  // first keeps its place.
  std::vector<ProbeResult> rs =
      ProbeSlots(Context::Background(), {"rerank", "embed", "chat", "embed", "vision", "search"}, cfg);
  ASSERT_EQ(rs.size(), 5u);
  const char* order[] = {"rerank", "embed", "chat", "vision", "search"};
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].slot, order[i]);
    // Search gets a reply without evidence and still passes; that only adds a warning.
    EXPECT_TRUE(rs[i].ok) << order[i] << ": " << rs[i].detail;
  }
  std::vector<FakeRequest> reqs = fake_.Requests();
  // Five requests for five results: the repeated slot was not probed, and no probe needed a second
  // request.
  ASSERT_EQ(reqs.size(), 5u);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const FakeRequest& r : reqs) at.push_back(r.at);
  // Sorted because parallel probes may be recorded in any order. After sorting, at[4] is the
  // latest arrival. Each reply is held back for 300 ms, so a fifth probe that waits for a free
  // place arrives about that long after the first; 250 leaves some room for timing. Five at once
  // would arrive almost together.
  std::sort(at.begin(), at.end());
  // The fifth probe starts only when one of the first four has ended.
  EXPECT_GE(at[4] - at[0], std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace qel
