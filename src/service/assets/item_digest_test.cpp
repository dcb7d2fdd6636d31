/*
 * Pins the exact wording of the mind map, whiteboard and sheet digests. Input goes in as JSON text
 * through the parsers, or as nodes built by hand, and whole output strings are compared, so a
 * changed blank, marker or order fails a test. Malformed input is checked beside it: the two Parse
 * functions report an error, while the sheet digest falls back to "". A last test feeds fuzzed
 * input and compares nothing.
 */
#include "service/assets/item_digest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/fuzz_test_support.h"
#include "common/utf8.h"

namespace qel {
namespace {

using json = nlohmann::json;

// RichText stays false and there is no icon or note; a test that needs them sets them on the
// returned node.
mindmapOutlineNode Node(std::string text, std::vector<mindmapOutlineNode> kids = {}) {
  mindmapOutlineNode n;
  n.Data.Text = std::move(text);
  n.Children = std::move(kids);
  return n;
}

TEST(MindmapOutlineTest, NodeTextAndSuffix) {
  mindmapOutlineNode rich = Node("<p>a&amp;b</p>");
  rich.Data.RichText = true;
  EXPECT_EQ(rich.plainText(), "a&b");
  // RichText is false here. The tags turn into blanks, and collapsing the run of blanks leaves one
  // between the words.
  EXPECT_EQ(Node("x <b>y</b>  z").plainText(), "x y z");  // "<" makes any text markup
  EXPECT_EQ(Node("  \n\t ").plainText(), "");

  mindmapOutlineNode icons = Node("x");
  // The two blanks before the bracket belong to the suffix, not to the outline's indent, which is
  // empty at depth 0.
  icons.Data.Icon = {"a", "b"};
  std::string out;
  writeMindmapOutline(out, 0, icons);
  EXPECT_EQ(out, "- x  [图标: a, b]\n");

  mindmapOutlineNode noted = Node("x");
  // 250 ASCII letters are 250 runes, so 50 are dropped; the marker is added after the 200 kept and
  // does not count towards them.
  noted.Data.Note = std::string(250, 'n');
  EXPECT_EQ(noted.attrSuffix(), "  [备注: " + std::string(200, 'n') + "…（已截断）]");
  // The line end must collapse too, or a note would split its node over two outline lines.
  noted.Data.Note = " a \n b ";
  EXPECT_EQ(noted.attrSuffix(), "  [备注: a b]");
}

TEST(MindmapOutlineTest, PreOrderIndentedWithEmptyNodesAndCuts) {
  // The child of A holds only blanks and so counts as a node without text; "theme" is not read and
  // does no harm.
  Result<mindmapOutlineNode> root = ParseMindmapRoot(R"({"root":{"data":{"text":"R"},"children":[
      {"data":{"text":"A"},"children":[{"data":{"text":"  "}}]},{"data":{"text":"B"}}]},"theme":{}})");
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(mindmapOutlineOf(*root), "- R\n  - A\n    - （空节点）\n  - B");

  // No root: one empty node. Not an object, or a field of another type: an error.
  EXPECT_EQ(mindmapOutlineOf(*ParseMindmapRoot("{}")), "- （空节点）");
  EXPECT_FALSE(ParseMindmapRoot("[1]").ok());
  EXPECT_FALSE(ParseMindmapRoot(R"({"root":{"data":{"text":5}}})").ok());
  EXPECT_FALSE(ParseMindmapRoot("{").ok());

  // The byte bound stops the walk; the rune cut then adds its marker.
  std::vector<mindmapOutlineNode> kids;
  // A line takes 30 to 33 bytes, so 3000 of them far exceed the 24000-byte bound. The walk ends
  // after some 750 lines, about 12000 runes, which is still enough for the cut at 6000 runes to
  // apply.
  for (int i = 0; i < 3000; ++i) kids.push_back(Node("节点节点节点节点" + std::to_string(i)));
  std::string raw;
  writeMindmapOutline(raw, 0, Node("R", kids));
  EXPECT_GT(raw.size(), kOutlineMaxBytes);
  // The bound is tested before a node is written, so the overrun is at most one line; 100 bytes
  // leave room for that.
  EXPECT_LT(raw.size(), kOutlineMaxBytes + 100);
  const std::string outline = mindmapOutlineOf(Node("R", kids));
  const std::string marker = "\n…（导图过大，其余节点已截断）";
  // Has to hold before the next check, which subtracts the marker's size to count only the runes
  // kept.
  ASSERT_TRUE(outline.ends_with(marker));
  EXPECT_EQ(utf8::RuneCount(outline.substr(0, outline.size() - marker.size())), kSnapshotRunes);

  // A map nested past the bound reads without its deepest nodes.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"data":{"text":"d"},"children":[)";
  // Closes the innermost node; the loop below starts at 1 to close the other 4999.
  deep += "]}";
  for (int i = 1; i < 5000; ++i) deep += "]}";
  Result<mindmapOutlineNode> nested = ParseMindmapRoot(R"({"root":)" + deep + "}");
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_FALSE(mindmapOutlineOf(*nested).empty());
}

std::string Board(const json& elements) { return json{{"elements", elements}}.dump(); }

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse it returns "" instead of dereferencing the result.
std::string Digest(const json& elements) {
  Result<std::vector<wbDigestElement>> parsed = ParseWhiteboardElements(Board(elements));
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? buildWhiteboardDigest(*parsed) : "";
}

TEST(WhiteboardDigestTest, ShapesArrowsTextAndUnnamed) {
  const json elements = {
      {{"id", "r"}, {"type", "rectangle"}},
      {{"id", "e"}, {"type", "ellipse"}},
      {{"id", "t1"}, {"type", "text"}, {"text", "B"}, {"containerId", "e"}},
      {{"id", "a"}, {"type", "arrow"}, {"startBinding", {{"elementId", "r"}}}, {"endBinding", {{"elementId", "e"}}}},
  };
  EXPECT_EQ(Digest(elements),
            "图形节点（1 个）：\n- 「B」（椭圆）\n"
            "连线（1 条）：\n- 「未命名矩形#1」→「B」\n"
            "另有 1 个无文字图形（含手绘/装饰元素）未列出。");

  // Two texts in one container are joined in file order. An arrow bound to a deleted shape shows
  // an unknown end, a null binding an unconnected one, and a text contained in the arrow becomes
  // its label.
  const json more = {
      {{"id", "d"}, {"type", "diamond"}},
      {{"id", "x1"}, {"type", "text"}, {"text", "第一\n行"}, {"containerId", "d"}},
      {{"id", "x2"}, {"type", "text"}, {"text", "第二"}, {"containerId", "d"}},
      {{"id", "gone"}, {"type", "rectangle"}, {"isDeleted", true}},
      {{"id", "a"},
       {"type", "arrow"},
       {"startBinding", {{"elementId", "gone"}}},
       {"endBinding", nullptr},
       {"containerId", nullptr}},
      {{"id", "al"}, {"type", "text"}, {"text", "标注"}, {"containerId", "a"}},
      {{"id", "f"}, {"type", "text"}, {"text", "  自由 文字 "}},
      {{"id", "s"}, {"type", "star"}},
      {{"type", "line"}},
  };
  EXPECT_EQ(Digest(more),
            "图形节点（1 个）：\n- 「第一 行 第二」（菱形）\n"
            "连线（1 条）：\n- 「（未知图形）」→「（未连接）」（标注：标注）\n"
            "独立文字：\n- 自由 文字\n"
            "另有 1 个无文字图形（含手绘/装饰元素）未列出。");

  // Freehand strokes alone do not even give the line that counts unnamed shapes.
  EXPECT_EQ(Digest(json::array({{{"type", "freedraw"}}, {{"type", "freedraw"}}})),
            "（白板上暂无可提取的文字内容——可能只有手绘笔迹或空白画布）");
  EXPECT_EQ(buildWhiteboardDigest(*ParseWhiteboardElements("{}")),
            "（白板上暂无可提取的文字内容——可能只有手绘笔迹或空白画布）");
  EXPECT_FALSE(ParseWhiteboardElements(R"({"elements":{}})").ok());
  EXPECT_FALSE(ParseWhiteboardElements(R"({"elements":[{"text":1}]})").ok());
}

TEST(SheetDigestTest, CellTexts) {
  // "  " is not empty, so it wins over the raw 9 and then collapses to nothing. 1.50 keeps its
  // zero because the raw value is shown as written.
  struct Case {
    std::string m, raw, want;
  } cases[] = {
      {"shown", "1", "shown"}, {"", "3.5", "3.5"},        {"", "1.50", "1.50"},    {"", "null", ""},
      {"", "", ""},            {"", R"("a  b")", "a b"}, {"  ", "9", ""},        {"", "true", "true"},
      {"", R"({"x":1})", R"({"x":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(sheetCellText(c.m, c.raw), c.want) << c.m << "|" << c.raw;
}

TEST(SheetDigestTest, RowsColumnsBoundsAndNames) {
  // The size comes from the furthest visible cell: row 2 and column 2 give 3 × 3, though empty row
  // 1 gets no line. A gap inside a row keeps its separator, trailing empty cells do not. Of two
  // cells at one position the later wins, and row 200 and column 40 lie just outside the bounds.
  const std::string file = R"({"data":[
    {"name":" 预算 ","celldata":[
      {"r":0,"c":0,"v":{"v":"项目","m":"项目"}},{"r":0,"c":2,"v":{"v":1.50}},
      {"r":2,"c":0,"v":{"v":"x"}},{"r":2,"c":1,"v":{"m":" "}},{"r":2,"c":2,"v":{"v":null}},
      {"r":200,"c":0,"v":{"v":"far"}},{"r":0,"c":40,"v":{"v":"wide"}},{"r":0,"c":0,"v":{"v":"后写"}}]},
    {"name":"","celldata":[{"r":0,"c":0,"v":{"m":"  "}}]}]})";
  EXPECT_EQ(sheetDigestOf(file),
            "工作表「预算」（3 行 × 3 列）：\n后写 |  | 1.50\nx\n\n"
            "工作表「（未命名工作表）」：（空）");
  // Callers get the same "" for a file without sheets and for one that does not parse.
  EXPECT_EQ(sheetDigestOf(R"({"data":[]})"), "");
  EXPECT_EQ(sheetDigestOf("{}"), "");
  EXPECT_EQ(sheetDigestOf("not json"), "");
  EXPECT_EQ(sheetDigestOf(R"({"data":[{"name":3}]})"), "");
}

// The digest is built only from a successful parse, since a failed result holds no value;
// sheetDigestOf does its own parsing.
TEST(ItemDigestFuzzTest, ParsersNeverCrash) {
  Fuzz({R"({"root":{"data":{"text":"<b>a</b>","richText":true,"icon":["x"],"note":"n"},"children":[{}]}})"}, 2000,
       [](const std::string& s) {
         Result<mindmapOutlineNode> root = ParseMindmapRoot(s);
         if (root.ok()) (void)mindmapOutlineOf(*root);
       });
  Fuzz({R"({"elements":[{"id":"a","type":"arrow","startBinding":{"elementId":"b"}},{"id":"b","type":"text","text":"t","containerId":"a"}]})"},
       2000, [](const std::string& s) {
         Result<std::vector<wbDigestElement>> e = ParseWhiteboardElements(s);
         if (e.ok()) (void)buildWhiteboardDigest(*e);
       });
  Fuzz({R"({"data":[{"name":"s","celldata":[{"r":1,"c":2,"v":{"v":"&<x>","m":"m"}}]}]})"}, 3000,
       [](const std::string& s) { (void)sheetDigestOf(s); });
}

}  // namespace
}  // namespace qel
