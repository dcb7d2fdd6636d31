// The memory block of every turn and the save_memory proposals.
#include "service/assistant/memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "common/clock_test_util.h"
#include "common/utf8.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Fixes the clock so that dated entries can be compared as literal text. Save only returns a
// proposal, so a test that needs a stored memory writes it with Put.
class MemoryTest : public ::testing::Test {
 protected:
  // Noon UTC: the same date in every time zone the tests run in.
  void SetUp() override { SetWallClockForTest(int64_t{1773576000} * 1000000000); }  // 2026-03-15T12:00:00Z
  // Runs after a failed test too, so the fixed time does not reach the next one.
  void TearDown() override { SetWallClockForTest(0); }
  void Put(const std::string& bytes) {
    // Written in binary mode, so the bytes the tool reads back as base are exactly the ones given.
    const fs::path p = vault_.Full("system/ai-memory.md");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  ChatToolResult Save(const json& args) { return execSaveMemory(vault_.session(), args.dump()); }
  TestVault vault_{"qel_memory"};
};

TEST_F(MemoryTest, TheBlockOfEveryTurn) {
  // No document exists yet in the vault.
  const std::string block = buildMemoryBlock(vault_.session());
  EXPECT_TRUE(block.starts_with("\n\n【长期记忆】（当前为空）\n记忆维护：")) << block;
  EXPECT_TRUE(block.ends_with(std::string(kProposalRule) + "\n"));

  // The outer blanks go, so the maintenance note follows the text after one line break.
  Put("\n  偏好一\n");
  EXPECT_TRUE(buildMemoryBlock(vault_.session())
                  .starts_with("\n\n【长期记忆】以下内容来自 system/ai-memory.md，是用户此前明确要求记住的偏好与约定，"
                               "对所有会话生效，回答与排版必须遵守：\n偏好一\n记忆维护："));
  Put(std::string(2500, 'm'));
  const std::string cut = buildMemoryBlock(vault_.session());
  EXPECT_NE(cut.find("：\n" + std::string(2000, 'm') + "\n…（记忆过长已截断，建议用 save_memory 的 rewrite 模式整理精简）\n记忆维护："),
            std::string::npos);
  // Together with the search above this pins the cut: 2000 characters are there, 2001 are not.
  EXPECT_EQ(cut.find(std::string(2001, 'm')), std::string::npos);
}

TEST_F(MemoryTest, AppendsAndRewrites) {
  // No document: the header, an empty line and the dated entry.
  ChatToolResult first = Save({{"content", "  总结用编号列表  "}});
  ASSERT_TRUE(first.event) << first.text;
  EXPECT_EQ(first.event->Kind, "memory_pending");
  EXPECT_EQ(first.event->Path, "总结用编号列表");
  EXPECT_EQ(first.event->Content, std::string(kMemoryHeader) + "\n- [2026-03-15] 总结用编号列表\n");
  EXPECT_EQ(first.event->Transient,
            json({{"mode", "append"}, {"entry", "- [2026-03-15] 总结用编号列表"}, {"base", nullptr}}));
  EXPECT_TRUE(first.text.starts_with("长期记忆的写入方案已生成并受理。"));
  // Staging must leave the disk alone, so the document still does not exist.
  EXPECT_FALSE(fs::exists(vault_.Full("system/ai-memory.md")));

  // An empty document gets no header.
  Put("");
  ChatToolResult empty = Save({{"content", "x"}, {"mode", "append"}});
  ASSERT_TRUE(empty.event);
  EXPECT_EQ(empty.event->Content, "\n\n- [2026-03-15] x\n");
  EXPECT_EQ(empty.event->Transient["base"], "");

  Put("# 记忆\n\n- [2025-01-02] 总结用编号列表\n\n\n");
  // Stored under another date and followed by blank lines, yet the same entry.
  EXPECT_EQ(Save({{"content", "总结用编号列表"}}).text, "该偏好已在长期记忆中，无需重复存入。");
  // One more full stop makes it a different entry, as the match is exact.
  ChatToolResult other = Save({{"content", "总结用编号列表。"}});
  ASSERT_TRUE(other.event);
  EXPECT_EQ(other.event->Content, "# 记忆\n\n- [2025-01-02] 总结用编号列表\n\n- [2026-03-15] 总结用编号列表。\n");
  // The base is the text as read, with the trailing line breaks that the new content has lost.
  EXPECT_EQ(other.event->Transient["base"], "# 记忆\n\n- [2025-01-02] 总结用编号列表\n\n\n");

  ChatToolResult rewrite = Save({{"content", "  只剩这一条  "}, {"mode", "rewrite"}});
  ASSERT_TRUE(rewrite.event);
  EXPECT_EQ(rewrite.event->Path, "整理记忆");
  // A rewrite adds no header, date or closing line break.
  EXPECT_EQ(rewrite.event->Content, "只剩这一条");
  EXPECT_EQ(rewrite.event->Transient["mode"], "rewrite");
  EXPECT_EQ(rewrite.event->Transient["entry"], "");

  // Neither capitals nor blanks are forgiven in the mode, and the message quotes it as given.
  for (const char* mode : {"Rewrite", " rewrite", "replace"}) {
    ChatToolResult bad = Save({{"content", "x"}, {"mode", mode}});
    EXPECT_EQ(bad.text, std::string("写入失败: 未知 mode \"") + mode + "\"，只支持 append 或 rewrite");
    EXPECT_FALSE(bad.event);
  }
  EXPECT_EQ(Save({{"content", " "}}).text, "写入失败: content 为空，请把要记住的内容写进 content 参数");

  // The label is cut from 100 characters to 60. With no document stored, the header and this entry
  // stay far below the size that brings the advice.
  const std::string long_entry(100, 'e');
  ChatToolResult labelled = Save({{"content", long_entry}});
  ASSERT_TRUE(labelled.event);
  EXPECT_EQ(labelled.event->Path, std::string(60, 'e'));
  EXPECT_EQ(labelled.text.find("记忆文件已较长"), std::string::npos);

  // Exactly at the limit, which alone brings no advice; the added entry takes the text over it.
  Put(std::string(12000, 'l'));
  ChatToolResult big = Save({{"content", "再多一条"}});
  ASSERT_TRUE(big.event);
  EXPECT_TRUE(big.text.ends_with("注意：记忆文件已较长，建议适时用 rewrite 模式合并整理条目。"));
}

}  // namespace
}  // namespace qel
