/*
 * Exercises buildRefsBlock and currentItemContext against a test vault. The files a test puts
 * there decide which refs pass the stat call, and the captured log shows why a ref was refused,
 * which the returned text cannot tell. Each test gets a fresh fixture, so files and log lines are
 * not shared through it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/logger.h"
#include "service/assistant/chat_prompt.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

class ChatContextTest : public ::testing::Test {
 protected:
  // Parent folders come first because ofstream creates none and would fail silently. The temporary
  // stream closes at the end of its statement, so the text is written out before the test goes on.
  void Put(const std::string& full, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
  }
  bool Logged(std::string_view text) const {
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  TestVault vault_{"qel_chat_context"};
  // Declared after the vault, so it is constructed after it and destroyed before it.
  ScopedLogCapture log_;
};

// The refs that must fail come first on purpose: if one of them used up a place, d7 would drop out
// of the block.
TEST_F(ChatContextTest, DocumentRefsAreCappedCheckedAndListed) {
  std::vector<std::string> refs = {"personal/post/pic.png", "../escape.md", "system/ai-memory.md",
                                   "personal/post/missing.md", "personal/post/dir"};
  // The picture and the memory file really exist, so they are turned away by the suffix and root
  // rules and not by a failed stat.
  Put(vault_.Full("personal/post/pic.png"), "png");
  Put(vault_.Full("system/ai-memory.md"), "m");
  Put(vault_.Full("personal/post/dir/x.md"), "x");
  for (int i = 1; i <= 8; ++i) {
    const std::string rel = "personal/post/d" + std::to_string(i) + ".md";
    Put(vault_.Full(rel), "# d");
    refs.push_back(rel);
  }
  const std::string block = buildRefsBlock(vault_.session(), refs);
  EXPECT_TRUE(block.starts_with("\n\n【用户 @ 引用的资料】")) << block;
  for (int i = 1; i <= 7; ++i) EXPECT_NE(block.find("- 文档：personal/post/d" + std::to_string(i) + ".md\n"), std::string::npos);
  EXPECT_EQ(block.find("d8.md"), std::string::npos);  // the folder and seven documents make eight
  EXPECT_NE(block.find("- 目录：personal/post/dir/\n"), std::string::npos);
  EXPECT_EQ(block.find("pic.png"), std::string::npos);  // skipped, and not counted
  // With no item refs, the reading rules are the last text of the block.
  EXPECT_TRUE(block.ends_with("凭对话历史或猜测作答。\n"));
  // The count is the refs less the accepted ones, rejected refs included.
  EXPECT_TRUE(Logged("[chat] refs capped at 8, 5 dropped"));
  EXPECT_TRUE(Logged("[chat] ref rejected (unsafe path): \"../escape.md\""));
  EXPECT_TRUE(Logged("[chat] ref rejected (outside personal/post): \"system/ai-memory.md\""));
  EXPECT_TRUE(Logged("[chat] ref rejected (stat failed): \"personal/post/missing.md\""));
  EXPECT_EQ(buildRefsBlock(vault_.session(), {"personal/post/pic.png", "../x"}), "");
}

TEST_F(ChatContextTest, ItemSnapshotsInRefOrderWithTheirNotes) {
  Put(vault_.paths().MindmapDir + "/plan.smm.json", R"({"root":{"data":{"text":"计划"},"children":[]}})");
  Put(vault_.paths().SheetDir + "/t.sheet.json", R"({"data":[{"name":"S","celldata":[{"r":0,"c":0,"v":{"m":"x"}}]}]})");
  const std::string block = buildRefsBlock(vault_.session(), {"mindmap:plan", "sheet:t"});
  const size_t mind = block.find("【用户 @ 引用的思维导图：plan】");
  const size_t sheet = block.find("【用户 @ 引用的电子表格：t】");
  const size_t note = block.find(refSnapshotsNote());
  const size_t mind_note = block.find(refKindNote("mindmap"));
  const size_t sheet_note = block.find(refKindNote("sheet"));
  // npos is the largest size_t, so with sheet_note known to be found, the rising chain below also
  // fails if one of the middle pieces is absent.
  ASSERT_NE(mind, std::string::npos) << block;
  ASSERT_NE(sheet_note, std::string::npos) << block;
  EXPECT_LT(mind, sheet);
  EXPECT_LT(sheet, note);
  EXPECT_LT(note, mind_note);
  EXPECT_LT(mind_note, sheet_note);
  EXPECT_EQ(block.find("【用户 @ 引用的资料】"), std::string::npos);
  EXPECT_EQ(block.find(refKindNote("whiteboard")), std::string::npos);
}

TEST_F(ChatContextTest, CurrentItem) {
  EXPECT_EQ(currentItemContext(vault_.session(), ""), "");
  EXPECT_EQ(currentItemContext(vault_.session(), "sticky:ab12"), "");
  // An empty current_doc gives "" as well; the log line proves that the sticky branch was taken.
  EXPECT_TRUE(Logged("[chat] current_doc is a sticky, no context injected: \"sticky:ab12\""));
  EXPECT_EQ(currentItemContext(vault_.session(), "personal/post/a.md"), currentDocContext("personal/post/a.md"));
  // No mind map of this name was put in the vault, yet the heading is still expected.
  EXPECT_TRUE(currentItemContext(vault_.session(), "mindmap:none").starts_with("【当前关联的思维导图】"));
  // A prefix in another case names a document.
  EXPECT_TRUE(currentItemContext(vault_.session(), "Mindmap:x").starts_with("【当前打开的文档】"));
}

}  // namespace
}  // namespace qel
