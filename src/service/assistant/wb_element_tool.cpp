/*
 * Turns one create_whiteboard_elements call into a staged drawing or a refusal the model can act
 * on. The arguments are read twice: once for their kinds and the plain strings, once with an
 * order-keeping parser for the elements. Name, summary, elements and payload size are then checked
 * in that order, and the first failing stage ends the call. A drawing that passes leaves as the
 * content of a ToolEvent, and the registration at the end connects the call to the turn's session.
 */
#include "service/assistant/wb_element_tool.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/format.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "service/assistant/library_names.h"
#include "service/assistant/wb_elements.h"

namespace qel {

namespace {

using wbOrderedJson = nlohmann::ordered_json;

// Counted in characters, not bytes; exactly 300 still passes.
constexpr size_t kWbMaxSummary = 300;

// This is what the model knows of the element format, so keep it in step with
// validateWhiteboardElements: an element with both `lane` and `y`, for instance, is refused there.
constexpr std::string_view kWbToolDescription =
    "在白板库中按给出的画布元素逐个画出一张新的白板，用于摆放位置要紧的版面：泳道图（跨职能流程图）、表格/矩阵、看板、线框图。"
    "流程图、时序图、类图、状态图、ER 图、架构图这类关系图请改用 create_whiteboard 写 Mermaid，由系统自动排版。\n"
    "画法：\n"
    "1. 泳道用一个 type=stencil 的元素，取白板素材库里现成的泳道组件：name 取 swimlane-h 横向 / swimlane-v 纵向，"
    "lanes 是每条道的名字（1 到 12 条），title 是标题栏文字，laneLength 可选，是每条道至少要有的长度。\n"
    "2. 放进道里的元素写 lane（第一条道是 0；本批有多个 stencil 时再用 stencil 字段填它的 id）。"
    "横向泳道只给 x（沿道方向），纵向泳道只给 y，从道的起点量起；另一个方向不要给，系统会让它在道内居中。道会自动加长以容纳内容。\n"
    "3. 道内每个图形都要有 id。步骤之间用 arrow 连接，start / end 写 {\"id\": \"目标图形的 id\"}，不要给 points，也不要给 lane，"
    "系统会画出直角折线并绕开途中的图形。\n"
    "4. 同一条道内的图形不能重叠：相邻两个图形之间至少留 60px 空隙，连线上带 label 时留 100px。\n"
    "5. 道名已由 stencil 画在道头，道内不要放独立的 text；图形里的字写在该图形的 label 里，连线上的字写在 arrow 的 label 里。"
    "判断节点用 diamond，label 写两到四个字。\n"
    "6. 不放进泳道的元素用整张画布的绝对坐标；不绑定两端的 arrow 和 line 要给 points（相对自身 x、y 的点列）。"
    "颜色只用 #rgb、#rrggbb 或 transparent。\n"
    "白板不会立即落盘：用户会在回复下方的卡片上预览这张图、选择保存目录并确认后，界面才真正生成并保存白板。"
    "注意 name 是白板库内的相对路径，不要带 personal/whiteboard/ 前缀，也不要带扩展名。";

// A result without an event marks a refusal; nothing is staged for it.
ChatToolResult wbToolText(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }

}  // namespace

ChatToolResult execCreateWhiteboardElements(const VaultSession& session, std::string_view args_text) {
  constexpr std::string_view kTool = "create_whiteboard_elements";
  // A value of the wrong kind stops here, but absent `elements` do not: the empty array below then
  // reaches the validator, which reports it.
  Result<ToolArgs> args = readToolArgs(
      kTool, args_text,
      {{"name", ToolArgKind::kString}, {"summary", ToolArgKind::kString}, {"elements", ToolArgKind::kArray}});
  if (!args.ok()) return wbToolText(args.error().message());
  // The elements again, keeping the order of their members as sent.
  wbOrderedJson elements = wbOrderedJson::array();
  try {
    // A plain nlohmann::json would sort the members by key. find() gives end() on a value that is
    // not an object, so that case keeps the empty array.
    wbOrderedJson whole = wbOrderedJson::parse(args_text);
    if (auto it = whole.find("elements"); it != whole.end() && it->is_array()) elements = std::move(*it);
  } catch (const wbOrderedJson::exception& e) {
    return wbToolText(std::string(kTool) + " 参数解析失败: " + e.what());
  }
  // From here on use *name, the cleaned path: " personal/whiteboard/流程/请假.excalidraw.json "
  // becomes "流程/请假".
  Result<std::string> name = validateNewWhiteboardPath(session, args->Raw("name"));
  if (!name.ok()) {
    QLOG("[chat] create_whiteboard_elements refused (%q): %v", args->Raw("name"), name.error());
    return wbToolText("创建失败: " + name.error().message());
  }
  const std::string summary = args->Str("summary");
  if (summary.empty()) return wbToolText("创建失败: summary 为空，请用一句话说明这张图画了什么");
  if (size_t n = utf8::RuneCount(summary); n > kWbMaxSummary) {
    return wbToolText(Sprintf("创建失败: summary 过长（%d 字，上限 %d）", n, kWbMaxSummary));
  }
  // The problems come back together, so the model can correct them all in one new call.
  std::vector<std::string> problems = validateWhiteboardElements(elements);
  if (!problems.empty()) {
    QLOG("[chat] create_whiteboard_elements refused %s: %d problems", *name, problems.size());
    std::string text = "创建失败，元素未通过校验，请修正后重新调用：";
    for (const std::string& p : problems) text += "\n- " + p;
    return wbToolText(std::move(text));
  }
  // Taken before `elements` is moved into the payload, after which its size would be 0.
  const size_t count = elements.size();
  std::string payload;
  try {
    wbOrderedJson staged = wbOrderedJson::object();
    // Insertion order is output order, so `summary` comes first in the payload.
    staged["summary"] = summary;
    staged["elements"] = std::move(elements);
    payload = staged.dump();
  } catch (const wbOrderedJson::exception& e) {
    return wbToolText(std::string("创建失败: 元素序列化失败: ") + e.what());
  }
  // Bytes of the finished JSON, summary included: a Chinese character takes 3, so 40,000 of them
  // alone would fill the limit.
  if (payload.size() > kWbMaxPayload) {
    return wbToolText(
        Sprintf("创建失败: 图的数据过大（%d 字节，上限 %d），请精简元素数量或文字", payload.size(), kWbMaxPayload));
  }
  QLOG("[chat] create_whiteboard_elements staged: %s (%d elements, %d bytes)", *name, count, payload.size());
  ToolEvent ev;
  ev.Kind = "whiteboard_elements_pending";
  ev.Path = *name;
  ev.Content = std::move(payload);
  return {"白板 " + *name + " 的创建请求已受理。" +
              "请告知用户：在回复下方的白板卡片中可以先「预览」这张图，再选择保存目录并确认，界面才会真正生成并保存白板；"
              "你无法也不应代替用户选择。因此不要在回复中断言白板已创建或已保存。",
          std::move(ev), std::nullopt};
}

std::vector<ChatTool> whiteboardElementTools() {
  auto str = [](std::string_view d) { return nlohmann::json{{"type", "string"}, {"description", d}}; };
  // The schema says no more of an element than that it is an object; its members are explained in
  // the tool description and checked by the validator.
  nlohmann::json params = {
      {"type", "object"},
      {"properties",
       {{"name", str("白板名称（可含库内子文件夹），如「请假审批流程」；不要带 personal/whiteboard/ 前缀和扩展名")},
        {"summary", str("一句话说明这张图画了什么，会显示在用户的确认卡片上")},
        {"elements",
         {{"type", "array"},
          {"description", "画布元素数组，按绘制顺序排列。坐标单位为像素，原点在左上角，y 向下增长。"},
          {"items", {{"type", "object"}}}}}}},
      {"required", {"name", "summary", "elements"}}};
  std::vector<ChatTool> tools;
  tools.push_back({chatToolDef("create_whiteboard_elements", kWbToolDescription, std::move(params)),
                   [](const Context&, chatTurnState& state, const ToolCallPart& call) {
                     return execCreateWhiteboardElements(state.session, call.arguments);
                   }});
  return tools;
}

}  // namespace qel
