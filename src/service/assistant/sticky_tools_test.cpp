// The sticky-note tools: listings by scope and list, reading a card, and
// the staged creations and edits with their refusals.
#include "service/assistant/sticky_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/assets/sticky.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test writes card files straight into the vault folder and calls the tools on its session.
// The answers are compared word for word, so a changed message in the tools has to be changed here
// too.
class StickyToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_.MakeCurrent(); }
  // A card file: seq gives the wall order.
  void Card(const std::string& id, int seq, const std::string& text, const std::string& extra = "") {
    const fs::path dir = vault_.Full("personal/sticky");
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Reopen() has the folder read. An existing file of the same id is truncated and so
    // replaced. `extra` lands inside the front matter, and its last line must end in "\n", or the
    // closing "---" would join it.
    std::ofstream(dir / (id + ".md"), std::ios::binary)
        << "---\ncolor: yellow\nseq: " << seq << "\n" << extra << "---\n\n" << text << "\n";
    vault_.Reopen();  // the wall is read from the folder again
  }
  static std::string Args(const json& j) { return j.dump(); }
  TestVault vault_{"qel_sticky_tools"};
};

TEST_F(StickyToolsTest, ListingsByScopeAndList) {
  Card("aaaa0001", 0, "# 周报\n写完", "list: 工作\nupdated: \"2026-03-01 10:00\"\n");
  Card("aaaa0002", 1, "买菜", "");
  Card("aaaa0003", 2, "旧事", "list: 工作\narchived: true\npinned: true\n");
  // Empty arguments count as no filter: scope falls back to active and cards of all lists qualify,
  // so the archived card 0003 is left out and the count is 2.
  ChatToolResult active = execListStickies(vault_.session(), "");
  ASSERT_TRUE(active.event);
  EXPECT_EQ(active.event->Kind, "stickies_listed");
  EXPECT_EQ(active.event->Path, "活跃便签");
  // The 默认 group comes first although its card has seq 1 and the other seq 0. The title drops the
  // heading mark of "# 周报", while the excerpt keeps it, and a card without `updated` gets no time
  // segment.
  EXPECT_EQ(active.text,
            "共 2 张活跃便签，按清单分组（每行格式：[id] 标题｜状态｜更新时间，下方缩进为正文摘要）：\n"
            "\n【清单：默认】\n- [aaaa0002] 买菜\n  买菜\n"
            "\n【清单：工作】\n- [aaaa0001] 周报｜更新 2026-03-01 10:00\n  # 周报\n  写完\n"
            "\n需要某张的完整正文时用 read_sticky 传入其 id；修改某张用 update_sticky。")
      << active.text;

  // The scope is trimmed and its case ignored. Scope and list apply together, and the event path
  // names both.
  ChatToolResult archived = execListStickies(vault_.session(), R"({"scope":" Archived ","list":"工作"})");
  ASSERT_TRUE(archived.event);
  EXPECT_EQ(archived.event->Path, "已归档便签，清单「工作」");
  EXPECT_NE(archived.text.find("- [aaaa0003] 旧事｜置顶｜已归档"), std::string::npos) << archived.text;

  // A listing that matches nothing is still a successful call with an event; a bad scope is
  // refused without one.
  ChatToolResult none = execListStickies(vault_.session(), R"({"list":"生活"})");
  EXPECT_EQ(none.text, "清单「生活」下没有活跃便签（也可能没有这个清单；不带 list 参数可查看所有清单）。");
  EXPECT_TRUE(none.event);
  ChatToolResult bad = execListStickies(vault_.session(), R"({"scope":"done"})");
  EXPECT_EQ(bad.text, "list_stickies 参数错误: scope \"done\" 无效，只支持 active、archived、all");
  EXPECT_FALSE(bad.event);
}

TEST_F(StickyToolsTest, LongCardsAndLongListings) {
  // 600 characters pass both cuts: the title stops at 60 and the excerpt at kStickyExcerptRunes,
  // which adds the line pointing to read_sticky.
  Card("bbbb0001", 0, std::string(600, 'x'));
  const std::string entry = renderStickyListEntry(*GetSticky(vault_.session(), "bbbb0001"));
  EXPECT_EQ(entry, "- [bbbb0001] " + std::string(60, 'x') + "\n  " + std::string(500, 'x') +
                       "\n  …（正文较长，用 read_sticky 读全文）\n");
  // Each of these 79 entries takes 527 bytes (13 for the id part, 60 of title, 450 of text, 4 of
  // blanks and line breaks), about 41,600 in all, so the 30,000-byte cap must leave some out.
  for (int i = 1; i < 80; ++i) Card("bbbb" + std::to_string(1000 + i), i, std::string(450, 'y'));
  ChatToolResult all = execListStickies(vault_.session(), R"({"scope":"all"})");
  // The 200 bytes on top leave room for the text around the entries, such as the omission note and
  // the closing hint, which have to appear even when the cap is reached.
  EXPECT_LE(all.text.size(), kStickyListMaxBytes + 200);
  const size_t omitted = all.text.find("张省略；可用 list 参数分清单查看）\n\n需要某张的完整正文时用 read_sticky");
  EXPECT_NE(omitted, std::string::npos) << all.text.substr(all.text.size() - 300);
  EXPECT_TRUE(all.text.ends_with("修改某张用 update_sticky。"));
}

TEST_F(StickyToolsTest, ReadAndCreate) {
  Card("cafe0001", 0, "# 标题\n正文", "list: 工作\ncreated: c1\nupdated: u1\n");
  // Blanks around the id and its upper case are tolerated; the answer shows the id as stored.
  ChatToolResult read = execReadSticky(vault_.session(), R"({"id":" CAFE0001 "})");
  EXPECT_EQ(read.text, "【便签｜清单：工作｜id：cafe0001】\n状态：活跃；创建 c1；更新 u1\n\n# 标题\n正文");
  ASSERT_TRUE(read.event);
  EXPECT_EQ(read.event->Kind, "sticky_read");
  EXPECT_EQ(read.event->Path, "标题");
  EXPECT_EQ(execReadSticky(vault_.session(), R"({"id":"nope"})").text, "便签 nope 不存在（可能已被删除），请先用 list_stickies 查看当前便签");
  EXPECT_EQ(execReadSticky(vault_.session(), "{}").text, "read_sticky 参数错误: 缺少 id，请先用 list_stickies 查看便签及其 id");

  // The text is trimmed and the title loses the "- [ ] " mark. A blank list stays "" in the event,
  // and just the answer's wording turns it into 默认.
  ChatToolResult made = execCreateSticky(R"({"text":"  - [ ] 买牛奶\n  ","list":" ","color":"green"})");
  ASSERT_TRUE(made.event);
  EXPECT_EQ(made.event->Kind, "sticky_create_pending");
  EXPECT_EQ(made.event->Path, "");
  EXPECT_EQ(json::parse(made.event->Content), json({{"id", ""}, {"title", "买牛奶"}, {"list", ""}}));
  // Text and colour travel in the live payload alone; the stored Content above has neither.
  EXPECT_EQ(made.event->Transient,
            json({{"id", ""}, {"title", "买牛奶"}, {"list", ""}, {"text", "- [ ] 买牛奶"}, {"color", "green"}}));
  EXPECT_TRUE(made.text.starts_with("便签「买牛奶」（清单：默认）的内容已生成并受理。")) << made.text;
  EXPECT_EQ(execCreateSticky(R"({"text":" "})").text, "创建失败: text 为空，请把便签内容写进 text 参数");
  // One character more than kStickyTextMaxRunes.
  EXPECT_EQ(execCreateSticky(Args({{"text", std::string(20001, 'z')}})).text,
            "创建失败: 正文超过 20000 字上限，请精简后重试");
  EXPECT_EQ(GetSticky(vault_.session(), "cafe0001")->Text, "# 标题\n正文");  // nothing written
}

TEST_F(StickyToolsTest, Updates) {
  // "- [ ] 一" occurs twice, on its own line and inside the brackets of the next, to test how an
  // ambiguous fragment is settled.
  Card("dddd0001", 0, "# 待办\n- [ ] 一\n- [ ] 二（先于 - [ ] 一 做）\n结尾", "list: 工作\n");
  // Taken as the tool sees it, without the line break Card() appends, so the comparisons below are
  // exact.
  const std::string current = GetSticky(vault_.session(), "dddd0001")->Text;

  // One occurrence is followed by a line break: that one is replaced.
  ChatToolResult both = execUpdateSticky(vault_.session(), 
      Args({{"id", "dddd0001"}, {"edits", {{{"old_string", "- [ ] 一"}, {"new_string", "- [x] 一"}}}}, {"text", "整篇"}}));
  ASSERT_TRUE(both.event) << both.text;
  EXPECT_EQ(both.event->Kind, "sticky_update_pending");
  EXPECT_EQ(both.event->Path, "dddd0001");
  EXPECT_EQ(json::parse(both.event->Content), json({{"id", "dddd0001"}, {"title", "待办"}, {"list", "工作"}}));
  EXPECT_EQ(both.event->Transient["before"], current);
  EXPECT_EQ(both.event->Transient["after"], "# 待办\n- [x] 一\n- [ ] 二（先于 - [ ] 一 做）\n结尾");
  EXPECT_NE(both.text.find("（本次同时收到 edits 与 text，已按 edits 执行、忽略 text 参数）"), std::string::npos);

  // The first edit matches, the second does not, and the third is never reported: the batch stops
  // at the first failure. The text sent back is the original, without the first edit.
  ChatToolResult second_fails = execUpdateSticky(vault_.session(), Args(
      {{"id", "dddd0001"},
       {"edits",
        {{{"old_string", "结尾"}, {"new_string", "完"}},
         {{"old_string", "不存在"}, {"new_string", "x"}},
         {{"old_string", "# 待办"}, {"new_string", "# 改"}}}}}));
  EXPECT_FALSE(second_fails.event);
  EXPECT_EQ(second_fails.text,
            "修改失败（本批共 3 处，任一处失败即整批不生效）：\n第 1 处：已应用\n"
            "第 2 处：失败——在原文中未找到匹配（已尝试忽略行首尾空白）\n"
            "本次未产生任何修改方案，便签仍是下面这份内容。请对照它修正 old_string（必须与正文逐字一致且在正文中唯一）后重新调用 "
            "update_sticky。\n\n【便签当前完整正文】\n" +
                current);

  // `want` is the start of the answer, since some refusals go on with the card's text. In the
  // edits values the outer braces make the array; without them nlohmann::json would read the two
  // pairs as a single object.
  struct Case {
    json args;
    std::string want;
  } refusals[] = {
      {{{"id", "dddd0001"}, {"edits", {{{"old_string", current}, {"new_string", ""}}}}},
       "修改失败: 改动后的正文为空，本次未产生任何修改方案。没有删除便签的工具——要删掉整张便签请让用户在便签墙上自己删除。"},
      {{{"id", "dddd0001"}, {"edits", {{{"old_string", " "}, {"new_string", "x"}}}}},
       "修改失败（本批共 1 处，任一处失败即整批不生效）：\n第 1 处：失败——old_string 为空\n"},
      {{{"id", "dddd0001"}, {"text", "\n" + current + "\n"}},
       "便签「待办」的内容已经与目标一致，无需修改，本次未产生任何修改方案——不要重复调用 update_sticky。"},
      {{{"id", "dddd0001"}}, "修改失败: edits 与 text 都为空。请用 edits 传入精确片段替换（推荐），或用 text 传入整篇重写后的完整正文"},
      {{{"id", " "}, {"text", "x"}}, "修改失败: 缺少 id，请先用 list_stickies 找到目标便签的 id"},
      {{{"id", "gone"}, {"text", "x"}}, "修改便签失败: 便签 gone 不存在（可能已被删除），请先用 list_stickies 确认目标便签"},
      {{{"id", "dddd0001"}, {"edits", {"x"}}}, "update_sticky 参数解析失败: edits[0] 应为对象"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.args.dump());
    ChatToolResult r = execUpdateSticky(vault_.session(), Args(c.args));
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
    EXPECT_FALSE(r.event);
  }
  // Holds after the staged update as well as after the refusals.
  EXPECT_EQ(GetSticky(vault_.session(), "dddd0001")->Text, current);
}

}  // namespace
}  // namespace qel
