/*
 * Checks link parsing as a plain table, and the context blocks against real files in a test vault.
 * The block tests write an item's bytes with Put, or add a card with AppendSticky, then compare
 * the returned text and, for mind maps, the captured log lines. Much of the wording is matched
 * literally, so a change to a prompt sentence usually has to be made here too.
 */
#include "service/assistant/chat_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/utf8.h"
#include "service/assets/item_digest.h"
#include "service/assets/sticky.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Matches part of a line, so the expected text can stop before the byte count or error detail.
bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines) {
    if (l.find(want) != std::string::npos) return true;
  }
  return false;
}

// Covers the edges of the prefix rule: wrong case and a missing colon give a document with the
// link unchanged, while blanks and an empty target after the colon are kept.
TEST(ChatLinkTest, Parse) {
  struct Case {
    std::string link, kind, target;
  } cases[] = {
      {"mindmap:plans/q1", "mindmap", "plans/q1"},
      {"Mindmap:plans/q1", "doc", "Mindmap:plans/q1"},
      {"whiteboard: a ", "whiteboard", " a "},
      {"sheet:", "sheet", ""},
      {"sticky:42", "sticky", "42"},
      {"personal/post/a.md", "doc", "personal/post/a.md"},
      {"mindmap", "doc", "mindmap"},
  };
  for (const Case& c : cases) {
    const ChatLink got = parseChatLink(c.link);
    EXPECT_EQ(got.kind, c.kind) << c.link;
    EXPECT_EQ(got.target, c.target) << c.link;
  }
}

// Makes the test vault current before each test, and so before any item is written or read.
class ChatBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_.MakeCurrent(); }
  // Creates the parent folders first, as opening an ofstream does not. The stream is a temporary
  // that closes at the end of the statement, so the bytes are on disk when a builder reads them.
  void Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  const VaultSession& session() { return vault_.session(); }
  TestVault vault_;
};

TEST_F(ChatBlocksTest, MindmapBlocks) {
  Put("personal/mindmap/plans/q1.smm.json",
      R"({"root":{"data":{"text":"目标","icon":["priority_1"]},"children":[{"data":{"text":"里程碑"}}]}})");
  // Must exist before the first builder call, or the lines checked below would not be captured.
  ScopedLogCapture cap;
  const std::string link = buildMindmapLinkContext(session(), "plans/q1");
  EXPECT_TRUE(link.starts_with("【当前关联的思维导图】用户已把思维导图「plans/q1」关联到本会话。"));
  // Pins the outline format that the instructions rely on: the icon suffix on the node's line, and
  // a child indented by two spaces.
  EXPECT_NE(link.find("其最新节点大纲如下（系统每轮实时读取的只读快照）：\n- 目标  [图标: priority_1]\n  - 里程碑\n"),
            std::string::npos);
  EXPECT_NE(link.find("update_mindmap"), std::string::npos);
  EXPECT_NE(link.find("应用修改"), std::string::npos);
  EXPECT_EQ(buildMindmapRefContext(session(), "plans/q1"),
            "【用户 @ 引用的思维导图：plans/q1】其节点大纲如下（系统实时提取的只读快照）：\n"
            "- 目标  [图标: priority_1]\n  - 里程碑\n");
  EXPECT_TRUE(HasLine(cap.Lines(), "[chat] link mindmap plans/q1: outline injected ("));
  EXPECT_TRUE(HasLine(cap.Lines(), "[chat] ref mindmap plans/q1: outline injected ("));

  // A missing item still gives a full block, with the error in brackets and the warning against
  // old messages at the end.
  const std::string missing = buildMindmapLinkContext(session(), "nope");
  EXPECT_NE(missing.find("但系统读取它失败（"), std::string::npos);
  EXPECT_TRUE(missing.ends_with("请如实告知用户无法读取该导图，不要凭历史消息猜测其内容。"));
  EXPECT_EQ(buildMindmapRefContext(session(), "nope"),
            "【用户 @ 引用的思维导图：nope】系统读取它失败（可能已被移动或删除），请如实告知用户无法读取该导图。\n");

  // The file exists, so the read succeeds and the parse branch is reached.
  Put("personal/mindmap/bad.smm.json", "{not json");
  EXPECT_TRUE(buildMindmapLinkContext(session(), "bad").ends_with("但其数据无法解析，请如实告知用户。"));
  EXPECT_TRUE(HasLine(cap.Lines(), "[chat] link mindmap bad: parse failed: "));
}

TEST_F(ChatBlocksTest, WhiteboardAndSheetCuts) {
  // 7000 runes of digest: the whiteboard is cut without a marker, the sheet with one.
  json elements = json::array();
  // The texts alone make 700 × 8 = 5600 characters, below the limit of 6000 seen in the sticky
  // test; what the digest adds around them takes it over. Shorter texts could stop the cut.
  for (int i = 0; i < 700; ++i) elements.push_back({{"type", "text"}, {"text", "白板文字白板文字"}});
  Put("personal/whiteboard/w.excalidraw.json", json{{"elements", elements}}.dump());
  const std::string wb = buildWhiteboardRefContext(session(), "w");
  const std::string wb_intro = "【用户 @ 引用的白板：w】以下是从其图形数据提取的内容摘要（只含文字与连线关系，不含视觉布局）：\n";
  ASSERT_TRUE(wb.starts_with(wb_intro));
  // The extra rune is the line break that closes the block; a marker would make the count larger.
  EXPECT_EQ(utf8::RuneCount(wb.substr(wb_intro.size())), kSnapshotRunes + 1);

  json cells = json::array();
  // 199 rows of 34 characters make 6766, over the limit before any separators.
  for (int r = 0; r < 199; ++r) cells.push_back({{"r", r}, {"c", 0}, {"v", {{"m", std::string(34, 'x')}}}});
  Put("personal/sheet/s.sheet.json", json{{"data", {{{"name", "表"}, {"celldata", cells}}}}}.dump());
  const std::string sheet = buildSheetLinkContext(session(), "s");
  EXPECT_NE(sheet.find("\n…（表格过大，其余内容已截断）\n"), std::string::npos);
  EXPECT_NE(sheet.find("create_doc"), std::string::npos);

  // An empty name is no special case: the header shows empty brackets and the read fails.
  const std::string empty_name = buildSheetLinkContext(session(), "");
  EXPECT_TRUE(empty_name.starts_with("【当前关联的电子表格】用户已把电子表格「」关联到本会话。"));
  EXPECT_NE(empty_name.find("但系统读取它失败（"), std::string::npos);
  EXPECT_TRUE(empty_name.ends_with("无法读取该表格，不要凭历史消息猜测其内容。"));

  // Valid JSON without a single sheet takes the same branch as unparseable data.
  Put("personal/sheet/blank.sheet.json", R"({"data":[]})");
  EXPECT_EQ(buildSheetRefContext(session(), "blank"),
            "【用户 @ 引用的电子表格：blank】其数据无法解析或表中没有任何内容，请如实告知用户。\n");
}

TEST_F(ChatBlocksTest, StickyReference) {
  // The empty list name is what should appear as "默认"; the title loses the "## " that the body
  // keeps.
  Result<Sticky> card = AppendSticky(session(), "## 购物\n- 牛奶", "", "yellow");
  ASSERT_TRUE(card.ok()) << card.error().message();
  EXPECT_EQ(buildStickyRefContext(session(), card->ID), "【用户 @ 引用的便签：购物｜清单：默认｜id：" + card->ID +
                                                 "】其完整正文如下（系统实时读取的只读快照）：\n## 购物\n- 牛奶\n");
  // ASCII text makes one byte one rune, so the cut can be checked as exactly 6000 letters followed
  // by the marker.
  Result<Sticky> long_card = AppendSticky(session(), std::string(7000, 'y'), "Work", "green");
  ASSERT_TRUE(long_card.ok());
  const std::string block = buildStickyRefContext(session(), long_card->ID);
  EXPECT_NE(block.find("｜清单：Work｜"), std::string::npos);
  EXPECT_TRUE(block.ends_with(std::string(6000, 'y') + "\n（正文过长已截断，需要全文请用 read_sticky）\n"));
  EXPECT_EQ(buildStickyRefContext(session(), "missing"),
            "【用户 @ 引用的便签：missing】系统读取它失败（可能已被删除），请如实告知用户无法读取该便签。\n");
}

}  // namespace
}  // namespace qel
