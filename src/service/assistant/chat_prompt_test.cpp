/*
 * Checks titles, file budgets, note removal and the fixed prompt texts without needing a vault.
 * The prompt tests look for key phrases and their order rather than whole texts, so wording
 * between those phrases can change freely.
 */
#include "service/assistant/chat_prompt.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "service/assistant/proposals.h"

namespace qel {
namespace {

// Repeats a whole string, which the std::string fill constructor cannot do for a Chinese character
// of several bytes.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// 20 characters stay whole and 25 are cut, with the mark on top. Images win over files when the
// text is blank.
TEST(MakeTitleTest, Cases) {
  const struct {
    std::string text;
    size_t images, files;
    std::string title;
  } cases[] = {
      {"  预算表  ", 0, 0, "预算表"},
      {Repeat("字", 20), 0, 0, Repeat("字", 20)},
      {Repeat("字", 25), 0, 0, Repeat("字", 20) + "…"},
      {" ", 1, 0, "[图片]"},
      {"", 1, 2, "[图片]"},
      {"", 0, 1, "[附件]"},  // a text file is no picture
      {"", 0, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(makeTitle(c.text, c.images, c.files), c.title) << c.text;
}

TEST(BuildFilesBlockTest, PerFileAndPerTurnBudgets) {
  EXPECT_EQ(buildFilesBlock({}), "");
  const std::string big = Repeat("文", 40000);
  // The unnamed second file gets a name from its position, counted from 1. The first two use up 2
  // × 30000, so even the short third one is left out.
  const std::string block = buildFilesBlock({{"a.txt", big}, {"", big}, {"c.txt", "short"}});
  EXPECT_TRUE(block.starts_with("\n\n以下是用户上传的附件文件内容，请结合这些内容回答用户的问题：\n\n【附件：a.txt】\n"));
  const std::string first = "【附件：a.txt】\n" + Repeat("文", 30000) + "\n\n";
  const std::string second = "【附件：file-2】\n" + Repeat("文", 30000) + "\n\n";
  EXPECT_NE(block.find(first + second), std::string::npos);
  EXPECT_TRUE(block.ends_with("【附件：c.txt】（因本轮附件内容总量已超上限，此文件已省略）\n\n"));
  // A small file leaves the rest of the budget to the next.
  const std::string two = buildFilesBlock({{"s", "abc"}, {"t", Repeat("x", 35000)}});
  EXPECT_NE(two.find("【附件：t】\n" + Repeat("x", 30000) + "\n\n"), std::string::npos);
}

TEST(SystemRecordsTest, BracketedNotesAreRemoved) {
  EXPECT_EQ(removeSystemRecords("答案［系统记录：读取了 a.md］ 完"), "答案完");
  EXPECT_EQ(removeSystemRecords("[系统记录:x]\n正文"), "正文");
  // Mixes blanks, an ASCII bracket and a full-width colon in one note.
  EXPECT_EQ(removeSystemRecords("[ 系统记录：a]b"), "b");
  EXPECT_EQ(removeSystemRecords("系统记录：没有括号"), "系统记录：没有括号");
}

TEST(SystemPromptTest, LanguageFormsModelLineAndSearchSections) {
  const std::string& zh = chatSystemPrompt();
  const std::string& en = chatSystemPromptEn();
  EXPECT_TRUE(zh.starts_with("你是 Orvel Razo 知识库的 AI 助手，用准确、自然的中文回答用户问题。"));
  EXPECT_NE(en.find("用准确、自然的英语回答用户问题"), std::string::npos);
  // The Chinese-answering phrase must be gone, or the prompt would ask for two languages.
  EXPECT_EQ(en.find("用准确、自然的中文回答用户问题"), std::string::npos);
  EXPECT_TRUE(en.ends_with("The proposal and user-approval rules above apply unchanged."));
  // The sections in their order, and the card phrases the claim check knows.
  size_t at = 0;
  // Each search starts at the previous match, so a section moved ahead of its predecessor is not
  // found.
  for (const char* title : {"写作风格：", "分节排版（硬性规则）：", "知识库检索（默认动作）：", "偏好记忆（铁律）：", "能力边界：",
                            "两条铁律：", "修改意图与保存授权是两回事", "便签："}) {
    const size_t found = zh.find(title, at);
    ASSERT_NE(found, std::string::npos) << title;
    at = found;
  }
  // Ties prompt and checker together: a card phrase must be in the prompt and also be recognised
  // by replyClaimsCard.
  for (const char* phrase : {"应用修改", "创建便签", "确认删除", "请在下方卡片中确认", "选择保存目录"}) {
    EXPECT_NE(zh.find(phrase), std::string::npos) << phrase;
    EXPECT_TRUE(replyClaimsCard(phrase)) << phrase;
  }
  EXPECT_EQ(chatModelLine("qwen-max").find("\n\n运行环境：你当前运行在 qwen-max 模型上"), 0u);
  EXPECT_TRUE(webSearchSection(false).starts_with("\n\n联网搜索（未配置）："));
  // The 2 is written out here, so a new kMaxWebSearchesPerTurn needs this text changed as well.
  EXPECT_NE(webSearchSection(true).find("每轮对话最多调用 2 次。"), std::string::npos);
}

TEST(CurrentDocContextTest, NamesTheDocumentAndCarriesTheEditRules) {
  const std::string block = currentDocContext("personal/post/a.md");
  EXPECT_TRUE(block.starts_with("【当前打开的文档】用户此刻正在浏览 personal/post/a.md。"));
  EXPECT_TRUE(block.ends_with(currentDocRules()));
  // The markers are checked in the rules alone; the ends_with above shows that the block carries
  // them.
  for (const char* marker : {"qel-patch", "<<<<<<< SEARCH", "=======", ">>>>>>> REPLACE"}) {
    EXPECT_NE(currentDocRules().find(marker), std::string::npos) << marker;
  }
}

}  // namespace
}  // namespace qel
