// The tool registry, the dispatcher and the argument reader every tool
// shares.
#include "service/assistant/chat_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qel {
namespace {

using json = nlohmann::json;

TEST(ChatToolArgs, BindingRules) {
  // One level over the limit of 128, so the nesting check must refuse it before the parser sees
  // it.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // The object is one level and the arrays are 127, exactly 128 together. The text passes the
  // nesting check and is then refused for the kind of "path", which shows that the limit itself is
  // allowed.
  const std::string deep_ok = "{\"path\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // A brace inside a string is no nesting.
  const std::string braces_in_text = "{\"path\":\"" + std::string(500, '{') + "\"}";
  // The run of letters alone fills kToolArgsMaxBytes; the 11 bytes around it push the text over.
  const std::string huge = "{\"path\":\"" + std::string(kToolArgsMaxBytes, 'a') + "\"}";
  struct Case {
    std::string text;
    std::string refused;  // part of the refusal, "" when read
    std::string path;     // Str("path") when read
  };
  const Case cases[] = {
      {R"({"path":"  a.md  ","extra":[1,2]})", "", "a.md"},
      {R"({})", "", ""},                // missing member
      {R"({"path":null})", "", ""},     // null is empty
      {"null", "", ""},
      {R"({"path":"   "})", "", ""},    // blank: the tool's own "为空" text
      {R"({"path":"a","path":"b"})", "", "b"},
      {R"({"path":3})", "path 应为字符串，收到的是 number", ""},
      {R"({"path":["a"]})", "path 应为字符串，收到的是 array", ""},
      {R"({"flag":"yes"})", "flag 应为布尔值", ""},
      {R"(["a"])", "参数必须是一个 JSON 对象", ""},
      {"", "parse error", ""},
      {R"({"path":)", "parse error", ""},
      {deep, "参数嵌套超过 128 层", ""},
      {deep_ok, "path 应为字符串，收到的是 array", ""},
      {braces_in_text, "", std::string(500, '{')},
      {huge, "字节的上限", ""},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 bytes because one case is larger than 16 MiB.
    SCOPED_TRACE(c.text.substr(0, 60));
    Result<ToolArgs> args =
        readToolArgs("create_doc", c.text, {{"path", ToolArgKind::kString}, {"flag", ToolArgKind::kBool}});
    if (c.refused.empty()) {
      ASSERT_TRUE(args.ok()) << args.error().message();
      EXPECT_EQ(args->Str("path"), c.path);
      // None of the readable cases sends "flag", so this also covers the default for a missing
      // boolean.
      EXPECT_FALSE(args->Flag("flag"));
    } else {
      ASSERT_FALSE(args.ok());
      EXPECT_TRUE(args.error().message().starts_with("create_doc 参数解析失败: ")) << args.error().message();
      // Only a part is compared, since the rest of a parse error is the JSON library's own
      // wording.
      EXPECT_NE(args.error().message().find(c.refused), std::string::npos) << args.error().message();
    }
  }
  // Only a tool that asks for it reads a blank text as no members.
  EXPECT_TRUE(readToolArgs("list_docs", "  ", {}, true).ok());
  // Without blank_is_empty the blank text reaches the parser and fails there.
  EXPECT_FALSE(readToolArgs("list_docs", "  ", {}).ok());
  Result<ToolArgs> raw = readToolArgs("create_doc", R"({"content":"\n\n# T\n","regex":true})",
                                      {{"content", ToolArgKind::kString}, {"regex", ToolArgKind::kBool}});
  ASSERT_TRUE(raw.ok());
  // Raw must keep the leading and trailing line breaks, which Str would trim from a document's
  // content.
  EXPECT_EQ(raw->Raw("content"), "\n\n# T\n");
  EXPECT_TRUE(raw->Flag("regex"));
}

TEST(ChatToolRegistry, FixedOrderAndDispatch) {
  ChatToolSet set = builtinChatTools();
  std::vector<std::string> names;
  for (const ChatTool& t : set.tools) names.push_back(t.def["function"]["name"].get<std::string>());
  // The built tools keep the offered order.
  size_t last = 0;
  for (const std::string& n : names) {
    auto at = static_cast<size_t>(std::find(kChatToolOrder.begin(), kChatToolOrder.end(), n) - kChatToolOrder.begin());
    // An unlisted tool would not stop builtinChatTools, which sorts it to the end; it is this
    // check that reports the missing place in kChatToolOrder.
    ASSERT_LT(at, kChatToolOrder.size()) << n;
    // The first name is exempt because its position may be 0, the starting value of last, and so
    // not greater than it.
    EXPECT_TRUE(names.front() == n || at > last) << n;
    last = at;
  }
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"list_docs", "search_docs", "grep_docs", "find_by_name", "read_doc", "create_doc",
                                      "delete_doc"}));
  ASSERT_TRUE(set.webSearch.has_value());
  EXPECT_EQ(set.webSearch->def["function"]["name"], "web_search");
  for (const ChatTool& t : set.tools) {
    EXPECT_EQ(t.def["type"], "function");
    EXPECT_EQ(t.def["function"]["parameters"]["type"], "object");
    EXPECT_FALSE(t.def["function"]["description"].get<std::string>().empty());
  }

  // A default state without an open vault is enough, since an unknown name reaches no executor.
  chatTurnState state;
  ToolCallPart call;
  call.name = "drop_tables";
  ChatToolResult r = execChatToolCall(Context::Background(), state, call);
  EXPECT_EQ(r.text, "未知工具 \"drop_tables\"，只能调用本轮系统提示中列出的工具");
  EXPECT_FALSE(r.event);
  EXPECT_FALSE(r.source);
}

}  // namespace
}  // namespace qel
