/*
 * Tests how a model edits a document through edit_doc calls, from single steps to whole runs. The
 * first two groups call the message builder and the tool executor directly. The EditLoopTest cases
 * run the loop against a fake provider: a test scripts the replies, calls Run, then reads the
 * recorded requests back to see what the model was told. The helpers build those replies, with
 * tool arguments carried as JSON text inside the JSON answer.
 */
#include "service/assistant/edit_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "service/ai/ai_test_env.h"
#include "service/assistant/chat_test_env.h"

namespace qel {
namespace {

using json = nlohmann::json;
using EditPairs = std::vector<std::pair<std::string, std::string>>;

// A plain completion whose answer calls `calls` (none: the model is done).
FakeReply EditLoopAnswer(const std::vector<json>& calls, const std::string& content = "") {
  json msg = {{"role", "assistant"}, {"content", content}};
  // With no calls the key is left out altogether; such an answer ends the loop.
  if (!calls.empty()) msg["tool_calls"] = calls;
  json body = {{"choices", {{{"index", 0}, {"message", msg}}}},
               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
  return PlainReply(200, body.dump());
}

json EditDocArgs(const EditPairs& edits) {
  // Starts as an array, so no pairs still give "edits": [] and not null.
  json list = json::array();
  for (const auto& [o, n] : edits) list.push_back({{"old_string", o}, {"new_string", n}});
  return json{{"edits", list}};
}

// The arguments are dumped to a string, because a tool call carries them as text and the loop has
// to parse them again. Another name makes a call to a tool the loop does not offer.
json EditDocCall(const std::string& id, const EditPairs& edits, const std::string& name = "edit_doc") {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", EditDocArgs(edits).dump()}}}};
}

ToolCallPart EditCallPart(const std::string& name, const std::string& args) {
  ToolCallPart c;
  c.id = "call-1";
  c.type = "function";
  c.name = name;
  c.arguments = args;
  return c;
}

TEST(EditLoopTextTest, FirstUserMessageTellsWhatThePatchDid) {
  EXPECT_EQ(buildEditLoopUserMsg("DOC", " \n", "SUG", 0, {}),
            "【当前文档全文】\nDOC\n\n【修改建议（需要完整落实到文档中）】\nSUG\n\n"
            "请用 edit_doc 把上述修改建议完整落实到文档中，逐一核对不要遗漏。");
  const std::string tail = "完成后请再核对建议中的每一处改动是否都已体现在文档中，补齐所有遗漏；若确认全部完成则直接说明，无需调用工具。";
  EXPECT_EQ(buildEditLoopUserMsg("DOC", "改标题", "SUG", 2, {}),
            "【当前文档全文】\nDOC\n\n【用户的修改要求】\n改标题\n\n【修改建议（需要完整落实到文档中）】\nSUG\n\n"
            "【说明】系统已按建议自动应用了 2 处修改，上面的文档全文是应用后的最新状态。" + tail);

  // Search texts are cut at 300 characters.
  std::string three_hundred, three_hundred_one;
  // The character takes three bytes in UTF-8, so 300 of them are 900 bytes and a cut counted in
  // bytes would fail here.
  for (int i = 0; i < 300; ++i) three_hundred += "字";
  three_hundred_one = three_hundred + "多";
  const std::vector<patchFailure> failures = {
      {1, three_hundred, "在原文中出现 2 次，无法唯一定位"},
      {3, three_hundred_one, "SEARCH 为空"},
  };
  // Failures alone are enough for the note, which then says 0 applied. Blocks are numbered by the
  // failure, 1 and 3, not by place in the list. The text of 301 characters loses its last one and
  // gets the mark.
  EXPECT_EQ(buildEditLoopUserMsg("DOC", "", "SUG", 0, failures),
            "【当前文档全文】\nDOC\n\n【修改建议（需要完整落实到文档中）】\nSUG\n\n"
            "【说明】系统已按建议自动应用了 0 处修改，上面的文档全文是应用后的最新状态。"
            "以下修改块未能自动定位，请对照最新文档内容，用 edit_doc 完成这些遗漏的修改：\n"
            "- 第 1 块（在原文中出现 2 次，无法唯一定位）：\n" +
                three_hundred + "\n- 第 3 块（SEARCH 为空）：\n" + three_hundred + "…（已截断）\n" + tail);
}

TEST(EditLoopToolTest, OneCallAnswersTheModelAndAppliesWhatMatches) {
  const std::string doc = "alpha\nbeta\ngamma\n";
  // Each case starts from a count of 5, so the expected count shows what the call added: 7 where
  // two of three edits matched, 5 where the call was refused. In the last case the search lines
  // match without their outer blanks, and the new text loses its outer line breaks but keeps the
  // indentation of G.
  struct Case {
    const char* label;
    ToolCallPart call;
    std::string report;  // the whole report, or its start when `prefix`
    bool prefix;
    std::string text;
    int edits;
  } cases[] = {
      {"unknown tool", EditCallPart("read_doc", "{}"), "未知工具 \"read_doc\"，只能调用 edit_doc", false, doc, 5},
      {"not JSON", EditCallPart("edit_doc", "{edits"), "edit_doc 参数解析失败: ", true, doc, 5},
      {"edits not a list", EditCallPart("edit_doc", R"({"edits":"x"})"), "edit_doc 参数解析失败: ", true, doc, 5},
      {"edit not a pair", EditCallPart("edit_doc", R"({"edits":[{"old_string":1,"new_string":""}]})"),
       "edit_doc 参数解析失败: 第 1 处修改应为含字符串 old_string 与 new_string 的对象", false, doc, 5},
      {"empty list", EditCallPart("edit_doc", R"({"edits":[]})"), "edits 为空，未做任何修改", false, doc, 5},
      {"no list", EditCallPart("edit_doc", "{}"), "edits 为空，未做任何修改", false, doc, 5},
      {"middle of three fails", EditCallPart("edit_doc", EditDocArgs({{"alpha", "A"}, {"delta", "D"}, {"gamma", "G"}}).dump()),
       "第 1 处：已应用\n第 2 处：失败——在原文中未找到匹配（已尝试忽略行首尾空白）\n第 3 处：已应用\n"
       "（本批共 3 处：成功 2，失败 1）\n\n以下是应用成功修改后的文档最新全文，请对照它修正失败的修改后重新提交：\n"
       "【当前文档全文】\nA\nbeta\nG\n",
       false, "A\nbeta\nG\n", 7},
      {"blank old text", EditCallPart("edit_doc", EditDocArgs({{" \n", "x"}, {"beta", ""}}).dump()),
       "第 1 处：失败——old_string 为空\n第 2 处：已应用\n（本批共 2 处：成功 1，失败 1）\n", true, "alpha\n\ngamma\n", 6},
      {"later edit sees the earlier one", EditCallPart("edit_doc", EditDocArgs({{"beta", "B"}, {"beta", "C"}}).dump()),
       "第 1 处：已应用\n第 2 处：失败——在原文中未找到匹配", true, "alpha\nB\ngamma\n", 6},
      {"trailing blanks and indentation matched line-wise", EditCallPart("edit_doc", EditDocArgs({{"  beta   \ngamma\t", "\nB\n  G\n\n"}}).dump()),
       "第 1 处：已应用\n（本批共 1 处：成功 1，失败 0）\n", false, "alpha\nB\n  G\n", 6},
  };
  for (const Case& c : cases) {
    EditToolOutcome got = execEditToolCall(doc, 5, c.call);
    if (c.prefix) {
      EXPECT_TRUE(got.report.starts_with(c.report)) << c.label << ": " << got.report;
    } else {
      EXPECT_EQ(got.report, c.report) << c.label;
    }
    EXPECT_EQ(got.text, c.text) << c.label;
    EXPECT_EQ(got.edits, c.edits) << c.label;
  }
}

// The configured chat provider is the fake one. Each test gets a fresh fixture, so request indexes
// start at 0.
class EditLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ai_.WriteChat(fake_.BaseURL(), "sk-test", "qwen-plus"); }
  EditLoopResult Run(const std::string& doc) {
    return runEditLoop(Context::Background(), doc, "改一下", "把 alpha 改成 A", 0, {});
  }
  // at() throws when the request was never sent, so a missing round fails the test.
  json Body(size_t i) const { return json::parse(fake_.Requests().at(i).body); }

  ScopedAIConfig ai_;
  FakeProvider fake_;
};

TEST_F(EditLoopTest, RoundsRunUntilTheModelAnswersWithoutTheTool) {
  // One call is good and one names an unknown tool: the loop must answer both and go on.
  fake_.Script(chat_test::kCompletions,
               EditLoopAnswer({EditDocCall("c1", {{"alpha", "A"}}), EditDocCall("c2", {}, "read_doc")}));
  fake_.Script(chat_test::kCompletions, EditLoopAnswer({}, "已把 alpha 改成 A。"));
  EditLoopResult got = Run("第一行文字 alpha\n第二行\n");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.text, "第一行文字 A\n第二行\n");
  EXPECT_EQ(got.edits, 1);

  ASSERT_EQ(fake_.Requests().size(), 2u);
  json first = Body(0);
  EXPECT_EQ(first["model"], "qwen-plus");
  EXPECT_EQ(first["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "edit_doc");
  EXPECT_EQ(first["tools"][0]["function"]["parameters"]["required"], json::array({"edits"}));
  ASSERT_EQ(first["messages"].size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  // The document is mainly Chinese, so no language rule is added.
  EXPECT_EQ(first["messages"][0]["content"].get<std::string>().find("Language rule"), std::string::npos);
  // Three line breaks: the document's own last one and the two of the section gap.
  EXPECT_TRUE(first["messages"][1]["content"].get<std::string>().starts_with("【当前文档全文】\n第一行文字 alpha\n第二行\n\n\n【用户的修改要求】\n改一下"));

  // The second round sees the answer and one tool message per call.
  json second = Body(1);
  // Two opening messages, the assistant's answer and two tool messages make five.
  ASSERT_EQ(second["messages"].size(), 5u);
  EXPECT_EQ(second["messages"][2]["role"], "assistant");
  EXPECT_EQ(second["messages"][2]["tool_calls"].size(), 2u);
  EXPECT_EQ(second["messages"][3]["tool_call_id"], "c1");
  // With no failed edit the report leaves the document out.
  EXPECT_EQ(second["messages"][3]["content"], "第 1 处：已应用\n（本批共 1 处：成功 1，失败 0）\n");
  EXPECT_EQ(second["messages"][4]["tool_call_id"], "c2");
  EXPECT_EQ(second["messages"][4]["content"], "未知工具 \"read_doc\"，只能调用 edit_doc");
}

TEST_F(EditLoopTest, RoundAndEditLimitsEndTheLoop) {
  // Still calling the tool in round 8: no ninth round is asked for.
  fake_.Script(chat_test::kCompletions, EditLoopAnswer({EditDocCall("c", {{"alpha", "alpha!"}})}));
  // The one scripted reply serves all eight rounds. Its search text still matches once after each
  // edit, so each round adds one "!".
  EditLoopResult rounds = Run("alpha\n");
  // The error comes together with the text and the count reached so far.
  EXPECT_EQ(rounds.err.message(), "编辑循环超过 8 轮仍未完成");
  EXPECT_EQ(rounds.edits, 8);
  EXPECT_EQ(rounds.text, "alpha!!!!!!!!\n");
  EXPECT_EQ(fake_.Requests().size(), 8u);

  // 201 edits in one round.
  std::string doc;
  EditPairs edits;
  for (int i = 0; i <= 200; ++i) {
    doc += "line " + std::to_string(i) + " end\n";
    edits.push_back({"line " + std::to_string(i) + " end", "L" + std::to_string(i)});
  }
  fake_.Rescript(chat_test::kCompletions, EditLoopAnswer({EditDocCall("c", edits)}));
  EditLoopResult many = Run(doc);
  EXPECT_EQ(many.err.message(), "修改数量超出上限（200 处）");
  // The count includes the edit that went over the limit, and no second round follows: 8 + 1 = 9
  // requests.
  EXPECT_EQ(many.edits, 201);
  EXPECT_EQ(fake_.Requests().size(), 9u);

  fake_.Rescript(chat_test::kCompletions, PlainReply(200, R"({"choices":[]})"));
  EXPECT_EQ(Run("alpha\n").err.message(), "模型未返回任何结果");
}

TEST_F(EditLoopTest, EnglishDocumentsGetTheLanguageRule) {
  // Neither calls nor text: the loop ends after one round without an error.
  fake_.Script(chat_test::kCompletions, EditLoopAnswer({}));
  EditLoopResult got = Run("The quick brown fox jumps over the lazy dog.\n");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.edits, 0);
  const std::string system = Body(0)["messages"][0]["content"];
  // The rule must come last, after a base prompt that still holds its Chinese rules, which the two
  // searches below look for.
  EXPECT_TRUE(system.ends_with(
      "\nLanguage rule: the source document is in English. Write added text in English, preserve all unchanged text "
      "exactly, and follow the document's existing heading and formatting style. The edit_doc exact-match rules "
      "above still apply."));
  EXPECT_NE(system.find("逐字一致（包括空格、标点、换行）"), std::string::npos);
  EXPECT_NE(system.find("风格铁律"), std::string::npos);
}

}  // namespace
}  // namespace qel
