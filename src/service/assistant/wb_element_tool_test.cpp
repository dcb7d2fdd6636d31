// create_whiteboard_elements: what it stages, what it refuses, and that it
// writes nothing.
#include "service/assistant/wb_element_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/vault/test_vault.h"

namespace qel {
namespace {

// The tool: a valid drawing is staged as the model sent it, member order
// kept; every refusal is a text without an event, and nothing is written.
TEST(WbElementToolTest, StagesOrRefuses) {
  namespace fs = std::filesystem;
  TestVault vault("qel_wb_elements");
  // An existing board, needed by the same-name refusal further down. It is created before the
  // snapshot, so it does not count as a change.
  const fs::path taken = vault.Full("personal/whiteboard/流程/已有.excalidraw.json");
  fs::create_directories(taken.parent_path());
  std::ofstream(taken) << R"({"type":"excalidraw","elements":[]})";
  // Lists the paths under the vault, sorted because directory iteration has no fixed order.
  // Comparing two lists shows files and folders added or removed, not changed contents.
  auto tree = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(vault.root())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = tree();

  const std::string elements =
      R"([{"type":"stencil","name":"swimlane-h","id":"p","lanes":["销售","财务"]},)"
      R"({"y":5,"type":"rectangle","id":"a","lane":0,"x":0,"width":100,"height":60,"label":{"text":"提交"}}])";
  // The name carries blanks, the library prefix and the extension on purpose; the staged path must
  // have lost all three.
  std::string args = R"({"name":" personal/whiteboard/流程/请假.excalidraw.json ","summary":"  请假审批  ","elements":)" +
                     elements + "}";
  ChatToolResult r = execCreateWhiteboardElements(vault.session(), args);
  // The rectangle gives y as well: refused, with the one problem.
  EXPECT_FALSE(r.event);
  // Elements are numbered from 0, so #1 is the rectangle, the second element.
  EXPECT_EQ(r.text,
            "创建失败，元素未通过校验，请修正后重新调用：\n- 元素 #1 同时给了 lane 和 y：带 lane 的元素会自动在道内居中，"
            "只需给沿道方向的 x，请删掉 y（想自己摆放就不要用 lane，改成整张画布的绝对坐标）");

  // The same drawing without `y`. `width` stands before `type` and `height` near the end, an order
  // that sorting by key would destroy, so the exact comparison of Content below catches any
  // reordering.
  const std::string good =
      R"([{"type":"stencil","name":"swimlane-h","id":"p","lanes":["销售","财务"]},)"
      R"({"width":100,"type":"rectangle","id":"a","lane":0,"x":0,"height":60,"label":{"text":"提交"}}])";
  args = R"({"name":" personal/whiteboard/流程/请假.excalidraw.json ","summary":"  请假审批  ","elements":)" + good + "}";
  r = execCreateWhiteboardElements(vault.session(), args);
  ASSERT_TRUE(r.event) << r.text;
  EXPECT_EQ(r.event->Kind, "whiteboard_elements_pending");
  EXPECT_EQ(r.event->Path, "流程/请假");
  EXPECT_EQ(r.event->Content, R"({"summary":"请假审批","elements":)" + good + "}");
  EXPECT_FALSE(r.source);
  EXPECT_EQ(r.text,
            "白板 流程/请假 的创建请求已受理。请告知用户：在回复下方的白板卡片中可以先「预览」这张图，再选择保存目录并确认，"
            "界面才会真正生成并保存白板；你无法也不应代替用户选择。因此不要在回复中断言白板已创建或已保存。");

  // 301 characters but 903 bytes: the refusal has to name 301, which shows that characters are
  // counted.
  std::string longSummary;
  for (int i = 0; i < 301; ++i) longSummary += "长";
  // 200 valid elements with a group id of 700 bytes each make over 140,000 bytes, so they pass the
  // element check and fail on kWbMaxPayload alone.
  std::string bigGroup(700, 'g');
  std::string heavy = "[";
  for (int i = 0; i < 200; ++i) {
    heavy += std::string(i ? "," : "") + R"({"type":"rectangle","x":0,"y":0,"width":10,"height":10,"groupIds":[")" +
             bigGroup + R"("]})";
  }
  heavy += "]";
  // Each case is valid up to the check it aims at, because an earlier refusal would hide it: the
  // long summary, for example, comes with an unused name.
  struct Refusal {
    std::string args;
    std::string text;  // the whole answer, or its start when it ends with "…"
  } refusals[] = {
      {R"({"name":"x","summary":"s","elements":{}})", "create_whiteboard_elements 参数解析失败: elements 应为数组，收到的是 object"},
      {"not json", "create_whiteboard_elements 参数解析失败: …"},
      {R"({"name":"流程/已有","summary":"s","elements":[]})", "创建失败: 已存在同名白板 流程/已有，请换一个名字"},
      {R"({"name":"a/.hidden","summary":"s","elements":[]})", "创建失败: 名称 \"a/.hidden\" 非法: …"},
      {R"({"name":"新","summary":" ","elements":[]})", "创建失败: summary 为空，请用一句话说明这张图画了什么"},
      {R"({"name":"新","summary":")" + longSummary + R"(","elements":[]})", "创建失败: summary 过长（301 字，上限 300）"},
      {R"({"name":"新","summary":"s"})", "创建失败，元素未通过校验，请修正后重新调用：\n- elements 为空，至少要有一个元素"},
      {R"({"name":"新","summary":"s","elements":)" + heavy + "}", "创建失败: 图的数据过大（"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args.substr(0, 80));
    r = execCreateWhiteboardElements(vault.session(), c.args);
    EXPECT_FALSE(r.event);
    // "…" stands for wording that comes from elsewhere, such as the JSON parser's message, so just
    // the start is compared.
    if (c.text.ends_with("…")) {
      EXPECT_TRUE(r.text.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << r.text;
    } else if (c.text.ends_with("（")) {
      // The byte count in the middle is left open; the start and the end with the limit are fixed.
      EXPECT_TRUE(r.text.starts_with(c.text) && r.text.ends_with("字节，上限 120000），请精简元素数量或文字")) << r.text;
    } else {
      EXPECT_EQ(r.text, c.text);
    }
  }
  // Covers the staged drawing too: even the accepted call must not add a file or folder.
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace qel
