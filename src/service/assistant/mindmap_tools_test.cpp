// The mind-map and Mermaid whiteboard tools: icon ids, notes, node labels,
// the staged JSON, the bounds on a tree, and that staging writes nothing.
#include "service/assistant/mindmap_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/utf8.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// GoogleTest builds a new fixture object for each TEST_F, so every test constructs its own vault_.
// Tests seed stored files straight on disk with Put, run a tool against vault_.session(), then
// look at the returned text, the event and the disk.
class MindmapToolsTest : public ::testing::Test {
 protected:
  // Writes the bytes as given, without going through the library code, so a test can also store a
  // file that is not valid JSON. The temporary stream closes at the end of its statement, so the
  // content is on disk before a tool reads it.
  void Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The exec functions take their arguments as JSON text, so the tests build a value and serialise
  // it here.
  static std::string Call(const json& args) { return args.dump(); }
  TestVault vault_{"qel_mindmap_tools"};
};

TEST(MindmapIcons, AllowedIdsAndHelp) {
  // The number is compared by value, not by spelling: "03" and "+3" both read as 3, which lies
  // within 1 to 10.
  for (const char* ok : {"priority_1", "priority_10", "progress_8", "expression_20", "sign_23", "priority_03",
                         "priority_+3"}) {
    EXPECT_TRUE(mindmapIconAllowed(ok)) << ok;
  }
  // These sit just outside the ranges (11, 0, 24) or break the form: no number, a negative one,
  // trailing letters, an inner space. The 20-digit number must be refused, not wrapped round into
  // the range.
  for (const char* bad : {"priority_11", "sign_0", "sign_24", "priority", "", "priority_", "priority_-1",
                          "priority_1x", "flag_1", "priority_ 1", "priority_99999999999999999999"}) {
    EXPECT_FALSE(mindmapIconAllowed(bad)) << bad;
  }
  EXPECT_EQ(mindmapIconHelp(),
            "priority_1 ~ priority_10、progress_1 ~ progress_8、expression_1 ~ expression_20、sign_1 ~ sign_23");
}

TEST(MindmapNodes, ValidateLabelsAndNotes) {
  const std::string help = mindmapIconHelp();
  // Keeps the tree and drops the read error, because the cases below are all well-formed trees and
  // only validate() is under test.
  auto tree = [](const json& root) { return readMindmapTree(&root).root; };
  struct Case {
    json root;
    std::string want;  // "" when valid
  } cases[] = {
      {{{"text", "主题"}, {"icon", {" priority_03 "}}}, ""},
      {{{"text", "主题"}, {"icon", {"priority_11"}}}, "节点「主题」的图标 \"priority_11\" 不是内置图标；可用的是 " + help},
      {{{"text", ""}, {"icon", {""}}}, "节点「根节点」的图标 \"\" 不是内置图标；可用的是 " + help},
      {{{"text", "主题"}, {"children", {{{"text", " 子 "}, {"children", {{{"text", ""}, {"icon", {"x"}}}}}}}}},
       "节点「主题 > 子 > （空节点）」的图标 \"x\" 不是内置图标；可用的是 " + help},
      {{{"text", "主题"}, {"note", std::string(2000, 'n')}}, ""},
      {{{"text", "主题"}, {"note", std::string(1999, 'n') + "备"}}, ""},  // characters, not bytes
      {{{"text", "主题"}, {"children", {{{"text", ""}, {"note", std::string(2001, 'n')}}}}},
       "节点「主题 > （空节点）」的备注超过 2000 字上限，请精简"},
  };
  // The note cases run to about 2000 characters, so the trace shows only the first 80 bytes of
  // each tree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.dump().substr(0, 80));
    mindmapNodeArg root = tree(c.root);
    // The caller supplies the root's label, already trimmed. A blank root passes "" and is
    // reported as 根节点, while a blank child appears in the path as （空节点）, as in 主题 > 子 > （空节点）.
    Error err = root.validate(std::string(utf8::TrimSpace(root.text)));
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

TEST(MindmapNodes, StagedForm) {
  // Covers the normalising in one tree: texts and notes are trimmed, " priority_03 " becomes
  // priority_3 and sign_+2 becomes sign_2. The leaf's blank note must vanish from its data, while
  // its children stay as an empty array.
  const json root = {{"text", " 主题 "},
                     {"icon", {" priority_03 ", "sign_+2"}},
                     {"note", "  备注  "},
                     {"children", {{{"text", "叶"}, {"note", "   "}}}}};
  EXPECT_EQ(readMindmapTree(&root).root.toMap(),
            json::parse(R"({"data":{"text":"主题","icon":["priority_3","sign_2"],"note":"备注"},
                            "children":[{"data":{"text":"叶"},"children":[]}]})"));
  // Members of the wrong kind are named; null is empty.
  json bad = {{"text", "a"}, {"children", {{{"text", "b"}, {"icon", "priority_1"}}}}};
  // The path in the message counts children from 0, so the first child is children[0].
  EXPECT_EQ(readMindmapTree(&bad).error.message(), "root.children[0].icon 应为数组");
  // A null icon list reads as no icons, but a null inside children still counts as a node, which
  // is why one child is expected.
  json nulls = {{"text", "a"}, {"icon", nullptr}, {"children", {nullptr}}};
  mindmapTreeRead read = readMindmapTree(&nulls);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.root.children.size(), 1u);
}

TEST_F(MindmapToolsTest, CreateMindmap) {
  // Takes the name 已有 for the duplicate refusal further down.
  Put("personal/mindmap/已有.smm.json", "{}");
  const json root = {{"text", "主题"}, {"children", {{{"text", "子"}}}}};
  ChatToolResult r =
      execCreateMindmap(vault_.session(), Call({{"name", "personal/mindmap/计划/新图.smm.json"}, {"root", root}}));
  ASSERT_TRUE(r.event) << r.text;
  EXPECT_EQ(r.event->Kind, "mindmap_pending");
  EXPECT_EQ(r.event->Path, "计划/新图");
  // Compared as parsed JSON, so key order and spacing in the staged text do not matter.
  EXPECT_EQ(json::parse(r.event->Content),
            json::parse(R"({"layout":"logicalStructure","theme":{"template":"default","config":{}},
                            "root":{"data":{"text":"主题"},"children":[{"data":{"text":"子"},"children":[]}]}})"));
  EXPECT_TRUE(r.text.starts_with("思维导图 计划/新图 的内容已生成并受理。")) << r.text;
  // Even the parent folder 计划 must not appear, since staging leaves the disk as it was.
  EXPECT_FALSE(fs::exists(vault_.Full("personal/mindmap/计划")));

  struct Case {
    json args;
    std::string want;
  } refusals[] = {
      {{{"name", "已有"}, {"root", root}}, "创建失败: 已存在同名思维导图 已有，请换一个名字"},
      {{{"name", "a/.b"}, {"root", root}}, "创建失败: 名称 \"a/.b\" 非法: 名称不能以 . 开头"},
      {{{"name", "x"}, {"root", {{"text", "  "}}}}, "创建失败: root.text 为空，根节点必须有主题文字"},
      {{{"name", "x"}}, "创建失败: root.text 为空，根节点必须有主题文字"},
      {{{"name", "x"}, {"root", {{"text", "t"}, {"icon", {"sign_0"}}}}},
       "创建失败: 节点「t」的图标 \"sign_0\" 不是内置图标；可用的是 " + mindmapIconHelp()},
      {{{"name", "x"}, {"root", "主题"}}, "create_mindmap 参数解析失败: root 应为对象，收到的是 string"},
  };
  // A missing root gives the same refusal as a blank root text, whereas a root of the wrong kind
  // fails while the arguments are read and so carries the tool name instead of 创建失败. No refusal
  // may come with an event, or the page would get a card to confirm.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.args.dump());
    ChatToolResult bad = execCreateMindmap(vault_.session(), Call(c.args));
    EXPECT_EQ(bad.text, c.want);
    EXPECT_FALSE(bad.event);
  }
}

TEST_F(MindmapToolsTest, TreesPastTheBoundsAreRefusedWithAText) {
  // 10,000 levels: the argument reader stops at its nesting bound.
  std::string deep = R"({"name":"x","root":)";
  // Each level opens an object and an array, so the text nests about 20,000 deep. The second loop
  // closes them in pairs, leaving the innermost children empty.
  for (int i = 0; i < 10000; ++i) deep += R"({"text":"n","children":[)";
  for (int i = 0; i < 10000; ++i) deep += "]}";
  deep += "}";
  ChatToolResult r = execCreateMindmap(vault_.session(), deep);
  EXPECT_TRUE(r.text.starts_with("create_mindmap 参数解析失败: 参数嵌套超过 128 层")) << r.text.substr(0, 200);
  EXPECT_FALSE(r.event);

  // `nodes` counts the root too, so the loop starts at 1 and adds nodes - 1 children: 5001 means
  // the root plus 5000 children.
  auto wide = [](size_t nodes) {
    json kids = json::array();
    for (size_t i = 1; i < nodes; ++i) kids.push_back({{"text", "n"}});
    return json{{"name", "x"}, {"root", {{"text", "主题"}, {"children", kids}}}};
  };
  ChatToolResult over = execCreateMindmap(vault_.session(), Call(wide(kMindmapMaxNodes + 1)));
  EXPECT_EQ(over.text, "创建失败: 导图节点超过 5000 个上限，请精简后重试（可拆成几张导图）");
  EXPECT_FALSE(over.event);
  // An update needs a stored map of that name, so x is created for this one check.
  Put("personal/mindmap/x.smm.json", "{}");
  ChatToolResult upd = execUpdateMindmap(vault_.session(), Call(wide(kMindmapMaxNodes + 1)));
  EXPECT_EQ(upd.text, "修改失败: 导图节点超过 5000 个上限，请精简后重试（可拆成几张导图）");
  // Without this removal the create below would be refused for a duplicate name. It shows that
  // exactly 5000 nodes are still accepted.
  fs::remove(vault_.Full("personal/mindmap/x.smm.json"));
  EXPECT_TRUE(execCreateMindmap(vault_.session(), Call(wide(kMindmapMaxNodes))).event);
}

TEST_F(MindmapToolsTest, ReadAndUpdateMindmap) {
  // This map has a layout and members the tools do not know, but no theme, so the update has
  // something to keep and something to fill in.
  Put("personal/mindmap/项目.smm.json",
      R"({"root":{"data":{"text":"项目","icon":["priority_1"]},"children":[{"data":{"text":"目标","note":"写清楚"},"children":[]}]},
          "layout":"mindMap","view":{"scale":1.5},"extra":[1,2]})");
  Put("personal/mindmap/裸.smm.json", R"({"root":{"data":{"text":"裸"},"children":[]}})");
  Put("personal/mindmap/坏.smm.json", "not json");

  ChatToolResult read = execReadMindmap(vault_.session(), R"({"name":"项目"})");
  EXPECT_FALSE(read.event);
  EXPECT_NE(read.text.find("思维导图「项目」的当前节点大纲如下"), std::string::npos) << read.text;
  // Each level indents by two spaces, and icons and notes follow the text in brackets.
  EXPECT_NE(read.text.find("- 项目  [图标: priority_1]\n  - 目标  [备注: 写清楚]\n\n如需修改"), std::string::npos)
      << read.text;
  EXPECT_TRUE(read.text.ends_with(std::string(kMindmapRequestRule) + "\n"));
  // Reading refuses a file it cannot parse, while the update of the same file further down still
  // succeeds.
  EXPECT_EQ(execReadMindmap(vault_.session(), R"({"name":"坏"})").text, "读取失败: 导图数据无法解析");
  EXPECT_EQ(execReadMindmap(vault_.session(), R"({"name":"无"})").text,
            "读取失败: 找不到名为 无 的思维导图（请核对导图名称/路径；确需新建请改用 create_mindmap）");

  const json root = {{"text", "项目"}, {"children", {{{"text", "新"}}}}};
  ChatToolResult upd = execUpdateMindmap(vault_.session(), Call({{"name", "项目"}, {"root", root}}));
  ASSERT_TRUE(upd.event) << upd.text;
  EXPECT_EQ(upd.event->Kind, "mindmap_update_pending");
  EXPECT_EQ(upd.event->Path, "项目");
  // Every stored member is kept, the layout too; a missing theme is added.
  const json staged = json::parse(upd.event->Content);
  EXPECT_EQ(staged["layout"], "mindMap");
  EXPECT_EQ(staged["view"], json::parse(R"({"scale":1.5})"));
  EXPECT_EQ(staged["extra"], json::parse("[1,2]"));
  EXPECT_EQ(staged["theme"], json::parse(R"({"template":"default","config":{}})"));
  // The root is replaced whole, not merged: the stored priority_1 icon and the child 目标 are gone.
  EXPECT_EQ(staged["root"], json::parse(R"({"data":{"text":"项目"},"children":[{"data":{"text":"新"},"children":[]}]})"));
  EXPECT_TRUE(upd.text.starts_with("思维导图 项目 的修改方案已生成并受理（原布局与主题保持不变）。")) << upd.text;

  ChatToolResult bare = execUpdateMindmap(vault_.session(), Call({{"name", "裸"}, {"root", root}}));
  ASSERT_TRUE(bare.event);
  // With no stored layout to keep, the default one is filled in.
  EXPECT_EQ(json::parse(bare.event->Content)["layout"], "logicalStructure");
  // A stored file that is no object stages the tree with the defaults.
  ChatToolResult broken = execUpdateMindmap(vault_.session(), Call({{"name", "坏"}, {"root", root}}));
  ASSERT_TRUE(broken.event);
  // The three members are root, layout and theme; nothing can be carried over from the unparsable
  // file.
  EXPECT_EQ(json::parse(broken.event->Content).size(), 3u);
  EXPECT_EQ(execUpdateMindmap(vault_.session(), Call({{"name", "无"}, {"root", root}})).text,
            "修改失败: 找不到名为 无 的思维导图（请核对导图名称/路径；确需新建请改用 create_mindmap）");
}

TEST_F(MindmapToolsTest, CreateWhiteboard) {
  Put("personal/whiteboard/已有.excalidraw.json", "{}");
  // "flowchart TD\n" is 13 characters long, so the source comes to exactly 20000, the largest
  // allowed.
  const std::string exact = "flowchart TD\n" + std::string(20000 - 13, 'A');
  // The blanks around the source bring the argument to 20006 characters. It is accepted because
  // the limit applies after trimming, and the event carries the trimmed source.
  ChatToolResult r = execCreateWhiteboard(
      vault_.session(), Call({{"name", "personal/whiteboard/流程.excalidraw.json"}, {"mermaid", "\n  " + exact + "  \n"}}));
  ASSERT_TRUE(r.event) << r.text;
  EXPECT_EQ(r.event->Kind, "whiteboard_pending");
  EXPECT_EQ(r.event->Path, "流程");
  EXPECT_EQ(r.event->Mermaid, exact);
  EXPECT_TRUE(r.text.starts_with("白板 流程 的创建请求已受理。"));
  // The limit counts characters: 图 takes three bytes in UTF-8 but adds one, giving 20001.
  EXPECT_EQ(execCreateWhiteboard(vault_.session(), Call({{"name", "x"}, {"mermaid", exact + "图"}})).text,
            "创建失败: mermaid 源码过长（20001 字符，上限 20000），请精简图的内容");
  EXPECT_EQ(execCreateWhiteboard(vault_.session(), Call({{"name", "x"}, {"mermaid", "  "}})).text,
            "创建失败: mermaid 为空，请提供 Mermaid 图源码");
  EXPECT_EQ(execCreateWhiteboard(vault_.session(), Call({{"name", "已有"}, {"mermaid", "graph TD"}})).text,
            "创建失败: 已存在同名白板 已有，请换一个名字");
  EXPECT_FALSE(fs::exists(vault_.Full("personal/whiteboard/流程.excalidraw.json")));
}

}  // namespace
}  // namespace qel
