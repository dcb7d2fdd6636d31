/*
 * Carries out the assistant's mind-map and whiteboard tools. Creating and updating a map share
 * readTreeCall, which reads the node tree, checks the name and validates the nodes; toMap then
 * gives the stored form. Nothing is written to the library here: a staging tool returns a reply
 * for the model and a pending event whose content the page saves once the user confirms, while
 * reading a map returns text alone. mindmapTools ties each handler to the description and schema
 * the model sees.
 */
#include "service/assistant/mindmap_tools.h"

#include <charconv>
#include <variant>

#include "common/format.h"
#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/rawjson.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/assets/asset.h"
#include "service/assets/item_digest.h"
#include "service/assets/mindmap.h"
#include "service/assistant/library_names.h"

namespace qel {

using json = nlohmann::json;

namespace {

// A family's icons are numbered from 1 to max. The check and the help text both use this table,
// but nodeSchema spells the same ranges out in words, so a change here needs one there.
struct IconFamily {
  std::string_view name;
  int max;
};
constexpr IconFamily kIconFamilies[] = {{"priority", 10}, {"progress", 8}, {"expression", 20}, {"sign", 23}};

// The plain spelling of a built-in icon id ("priority_03" -> "priority_3"),
// or "" when it is none: the editor looks the number up as written.
std::string plainIconId(std::string_view id) {
  // Splits at the first underscore; the part before it must be a family name exactly as in the
  // table.
  const size_t us = id.find('_');
  if (us == std::string_view::npos) return "";
  const std::string_view family = id.substr(0, us);
  std::string_view digits = id.substr(us + 1);
  // The sign is taken off by hand because from_chars accepts no leading "+". So "sign_+3" reads as
  // "sign_3", and a minus is remembered and refused below.
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be a number: "3x" stops before the end, a number too large for int sets
  // ec, and 0 is out of range.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || negative || n <= 0) return "";
  for (const IconFamily& f : kIconFamilies) {
    // Writing the number anew drops leading zeros: "priority_03" gives "priority_3", while
    // "priority_11" is over the maximum of 10 and gives "".
    if (f.name == family) return n <= f.max ? std::string(family) + "_" + std::to_string(n) : "";
  }
  return "";
}

ChatToolResult textOnly(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }

// Reads one node; false on a fault, which `r` describes.
bool readNode(const json& v, const std::string& where, mindmapNodeArg& out, mindmapTreeRead& r, size_t& count) {
  // The count is shared by the whole recursion, so the limit holds for the tree and not for one
  // list. Null nodes count too. Going over it stops the walk and sets too_many, which lets
  // readTreeCall tell this fault from a wrong type.
  if (++count > kMindmapMaxNodes) {
    r.too_many = true;
    r.error = Error::New(Sprintf("导图节点超过 %d 个上限，请精简后重试（可拆成几张导图）", kMindmapMaxNodes));
    return false;
  }
  // A null node is an empty node, not a fault.
  if (v.is_null()) return true;
  // Returns false so that a caller can report the fault and leave in one statement. The member is
  // a full path, such as "root.children[2].icon".
  auto wrong = [&](const std::string& member, const char* kind) {
    r.error = Error::New(Sprintf("%s 应为%s", member, kind));
    return false;
  };
  if (!v.is_object()) return wrong(where, "对象");
  // A missing or null member leaves the text empty; any other type than a string is a fault.
  auto text_of = [&](const char* key, std::string& dst) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return wrong(where + "." + key, "字符串");
    dst = it->get<std::string>();
    return true;
  };
  if (!text_of("text", out.text) || !text_of("note", out.note)) return false;
  if (auto it = v.find("icon"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return wrong(where + ".icon", "数组");
    for (const json& icon : *it) {
      // A null icon is kept as an empty id, which validate refuses later because it is no built-in
      // icon.
      if (!icon.is_string() && !icon.is_null()) return wrong(where + ".icon", "字符串数组");
      out.icon.push_back(icon.is_string() ? icon.get<std::string>() : std::string());
    }
  }
  if (auto it = v.find("children"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return wrong(where + ".children", "数组");
    out.children.reserve(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      // The child is put in place first and filled by the recursion. The reference to it stays
      // good, since the recursion adds only to the child's own list.
      out.children.emplace_back();
      if (!readNode((*it)[i], Sprintf("%s.children[%d]", where, i), out.children.back(), r, count)) return false;
    }
  }
  return true;
}

// The stored map's top-level object ({} when it is none), read with its
// member order.
nlohmann::ordered_json storedMapObject(std::string_view bytes) {
  // Depth is checked before parsing, so a text nested too deeply is not parsed and counts as no
  // object.
  if (JSONNestingDepth(bytes, kMaxAssetDepth) > kMaxAssetDepth) return nlohmann::ordered_json::object();
  // Without exceptions a broken text gives a discarded value, which is no object, so the caller
  // gets {}.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  return v.is_object() ? v : nlohmann::ordered_json::object();
}

json defaultTheme() { return {{"template", "default"}, {"config", json::object()}}; }

// The arguments of the two tree tools, read and checked up to the tree;
// `fail` is the action's failure label.
struct TreeArgs {
  std::string name;
  mindmapNodeArg root;
};
// Returns either the checked arguments or the refusal to hand to the model. `check` decides
// whether the name must be free or taken. The order of the checks decides which fault the model
// hears of first: argument types, tree shape, name, node count, root text, then icons and notes.
std::variant<TreeArgs, ChatToolResult> readTreeCall(std::string_view tool, std::string_view fail,
                                                    std::string_view args_text,
                                                    Result<std::string> (*check)(const VaultSession&, std::string_view),
                                                    const VaultSession& session) {
  Result<ToolArgs> args =
      readToolArgs(tool, args_text, {{"name", ToolArgKind::kString}, {"root", ToolArgKind::kObject}});
  if (!args.ok()) return textOnly(args.error().message());
  mindmapTreeRead tree = readMindmapTree(args->Get("root"));
  // A wrong type is reported at once, but too many nodes waits until the name has been checked, so
  // a bad name is reported first.
  if (tree.error && !tree.too_many) return textOnly(std::string(tool) + " 参数解析失败: " + tree.error.message());
  Result<std::string> name = check(session, args->Str("name"));
  if (!name.ok()) {
    QLOG("[chat] %s refused (%q): %v", tool, args->Str("name"), name.error());
    return textOnly(std::string(fail) + name.error().message());
  }
  if (tree.too_many) {
    QLOG("[chat] %s refused (%s): over %d nodes", tool, *name, kMindmapMaxNodes);
    return textOnly(std::string(fail) + tree.error.message());
  }
  // A missing or null root ends here as well, because it was read as an empty node.
  if (utf8::TrimSpace(tree.root.text).empty()) return textOnly(std::string(fail) + "root.text 为空，根节点必须有主题文字");
  // The root's own text opens the path in the messages, so a fault reads like "主题 > 分支".
  if (Error err = tree.root.validate(utf8::TrimSpace(tree.root.text))) {
    QLOG("[chat] %s refused (%s): %v", tool, *name, err);
    return textOnly(std::string(fail) + err.message());
  }
  return TreeArgs{*name, std::move(tree.root)};
}

}  // namespace

bool mindmapIconAllowed(std::string_view id) { return !plainIconId(id).empty(); }

// Gives "priority_1 ~ priority_10、progress_1 ~ progress_8" and so on, in table order.
std::string mindmapIconHelp() {
  std::string out;
  for (const IconFamily& f : kIconFamilies) {
    if (!out.empty()) out += "、";
    out += Sprintf("%s_1 ~ %s_%d", f.name, f.name, f.max);
  }
  return out;
}

// Checks a node before its children and stops at the first fault. The label grows by one text per
// level, so the message leads the model to the node.
Error mindmapNodeArg::validate(std::string_view given_label) const {
  const std::string label = given_label.empty() ? std::string("根节点") : std::string(given_label);
  for (const std::string& id : icon) {
    // Blanks around an id are forgiven here because toMap trims them as well.
    if (!mindmapIconAllowed(utf8::TrimSpace(id))) {
      return catalog::Errorf("service.error.node_s_other_organiser_q_not_built_in_icons_avai_380ba1", label, id,
                             mindmapIconHelp());
    }
  }
  if (utf8::RuneCount(note) > kMindmapNoteMaxRunes) {
    return catalog::Errorf("service.error.node_s_there_s_more_than_one_comment_d_word_limi_d122e8", label,
                           static_cast<int64_t>(kMindmapNoteMaxRunes));
  }
  for (const mindmapNodeArg& child : children) {
    const std::string_view text = utf8::TrimSpace(child.text);
    if (Error err = child.validate(label + " > " + (text.empty() ? std::string("（空节点）") : std::string(text)))) {
      return err;
    }
  }
  return Error();
}

// Builds {"data": {...}, "children": [...]} for the node and everything below it. icon and note
// appear only when they hold something, so an omitted note is not stored as an empty one.
json mindmapNodeArg::toMap() const {
  json data = {{"text", utf8::TrimSpace(text)}};
  json icons = json::array();
  for (const std::string& i : icon) {
    // An id that is not built in would be dropped silently here; the tools call validate first,
    // which refuses it instead.
    std::string plain = plainIconId(utf8::TrimSpace(i));
    if (!plain.empty()) icons.push_back(std::move(plain));
  }
  if (!icons.empty()) data["icon"] = std::move(icons);
  if (const std::string_view n = utf8::TrimSpace(note); !n.empty()) data["note"] = n;
  // Starts as an array, so a leaf stores [] and not null.
  json kids = json::array();
  for (const mindmapNodeArg& c : children) kids.push_back(c.toMap());
  return {{"data", std::move(data)}, {"children", std::move(kids)}};
}

mindmapTreeRead readMindmapTree(const json* value) {
  mindmapTreeRead r;
  size_t count = 0;
  static const json kNull;
  // No value at all reads like null: an empty root and no error. Refusing that is left to the
  // caller.
  readNode(value ? *value : kNull, "root", r.root, r, count);
  return r;
}

// Stages a complete new map: the given tree with the default layout and theme. The name is checked
// to be free now, but the reply leaves the final place to the user.
ChatToolResult execCreateMindmap(const VaultSession& session, std::string_view args_text) {
  auto call = readTreeCall("create_mindmap", "创建失败: ", args_text, validateNewMindmapPath, session);
  if (auto* refused = std::get_if<ChatToolResult>(&call)) return std::move(*refused);
  TreeArgs& a = std::get<TreeArgs>(call);
  json map = {{"layout", "logicalStructure"}, {"root", a.root.toMap()}, {"theme", defaultTheme()}};
  ToolEvent ev;
  ev.Kind = "mindmap_pending";
  ev.Path = a.name;
  ev.Content = DumpJSON(map);
  QLOG("[chat] create_mindmap staged: %s (%d bytes)", a.name, ev.Content.size());
  return {"思维导图 " + a.name + " 的内容已生成并受理。" +
              "请告知用户：在回复下方的导图卡片中选择保存目录并确认后才会真正存入导图库；你无法也不应代替用户选择。"
              "最终保存位置以用户的选择为准，因此不要在回复中断言导图已创建。",
          std::move(ev), std::nullopt};
}

// Returns the map as an outline and stages nothing, so there is no event. The model is expected to
// send the whole changed tree back through update_mindmap.
ChatToolResult execReadMindmap(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("read_mindmap", args_text, {{"name", ToolArgKind::kString}});
  if (!args.ok()) return textOnly(args.error().message());
  Result<std::string> name = validateExistingMindmapPath(session, args->Str("name"));
  if (!name.ok()) {
    QLOG("[chat] read_mindmap refused (%q): %v", args->Str("name"), name.error());
    return textOnly("读取失败: " + name.error().message());
  }
  // The name check only looked at the path, so reading the file can still fail and is answered
  // separately.
  Result<std::string> bytes = GetMindmap(session, *name);
  if (!bytes.ok()) {
    QLOG("[chat] read_mindmap %s failed: %v", *name, bytes.error());
    return textOnly("读取失败: " + bytes.error().message());
  }
  // The parser's reason goes to the log only; the model gets a fixed sentence.
  Result<mindmapOutlineNode> root = ParseMindmapRoot(*bytes);
  if (!root.ok()) {
    QLOG("[chat] read_mindmap %s: parse failed: %v", *name, root.error());
    return textOnly("读取失败: 导图数据无法解析");
  }
  const std::string outline = mindmapOutlineOf(*root);
  QLOG("[chat] read_mindmap %s (%d bytes outline)", *name, outline.size());
  // Explains the bracketed marks, so that the model puts them back into icon and note and not into
  // the node text. Leaving them out of the update deletes them.
  return textOnly("思维导图「" + *name + "」的当前节点大纲如下（缩进层级即父子关系；" +
                  "行尾的 [图标: …] 是该节点的 icon 字段、[备注: …] 是它的 note 字段，都不是节点文字的一部分" + "）：\n" +
                  outline + "\n\n如需修改，请在此基础上构造修改后的【完整】节点树，用 update_mindmap 整体写回" +
                  "——要保留的图标与备注必须原样填回节点的 icon / note 字段，未填就等于删除它们。" +
                  std::string(kProposalRule) + "\n" + std::string(kMindmapRequestRule) + "\n");
}

// Replaces the root of a stored map and keeps its other members. The map is read again here, so
// the proposal rests on the file as it is now and not on an earlier outline.
ChatToolResult execUpdateMindmap(const VaultSession& session, std::string_view args_text) {
  auto call = readTreeCall("update_mindmap", "修改失败: ", args_text, validateExistingMindmapPath, session);
  if (auto* refused = std::get_if<ChatToolResult>(&call)) return std::move(*refused);
  TreeArgs& a = std::get<TreeArgs>(call);
  Result<std::string> bytes = GetMindmap(session, a.name);
  if (!bytes.ok()) {
    QLOG("[chat] update_mindmap %s: read failed: %v", a.name, bytes.error());
    return textOnly("修改失败: " + bytes.error().message());
  }
  // A stored file that holds no object gives {}, and the lines below fill it up to a complete map.
  nlohmann::ordered_json map = storedMapObject(*bytes);
  // The tree is a sorted json and the map an ordered one, so it crosses over as text. Assigning to
  // an existing "root" keeps its place among the members.
  map["root"] = nlohmann::ordered_json::parse(DumpJSON(a.root.toMap()));
  // Defaults only fill gaps: a map with a theme but no layout keeps its theme and gets the layout
  // added at the end.
  if (!map.contains("layout")) map["layout"] = "logicalStructure";
  if (!map.contains("theme")) map["theme"] = nlohmann::ordered_json::parse(DumpJSON(defaultTheme()));
  ToolEvent ev;
  ev.Kind = "mindmap_update_pending";
  ev.Path = a.name;
  ev.Content = DumpJSON(map);
  QLOG("[chat] update_mindmap staged: %s (%d bytes)", a.name, ev.Content.size());
  return {"思维导图 " + a.name + " 的修改方案已生成并受理（原布局与主题保持不变）。" +
              "请告知用户：在回复下方的卡片上可以「查看改动」逐行对照，点「应用修改」后才会真正写入导图库；你无法也不应代替用户确认。"
              "因此不要在回复中断言导图已修改。",
          std::move(ev), std::nullopt};
}

// Checks the name and the length of the Mermaid source but not its syntax. The page converts it
// after the user confirms, so the reply tells what to do if that fails.
ChatToolResult execCreateWhiteboard(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args =
      readToolArgs("create_whiteboard", args_text, {{"name", ToolArgKind::kString}, {"mermaid", ToolArgKind::kString}});
  if (!args.ok()) return textOnly(args.error().message());
  Result<std::string> name = validateNewWhiteboardPath(session, args->Str("name"));
  if (!name.ok()) {
    QLOG("[chat] create_whiteboard refused (%q): %v", args->Str("name"), name.error());
    return textOnly("创建失败: " + name.error().message());
  }
  std::string mermaid = args->Str("mermaid");
  if (mermaid.empty()) return textOnly("创建失败: mermaid 为空，请提供 Mermaid 图源码");
  // Counted in characters, not bytes, and before the source is moved into the event. A source
  // exactly at the limit passes.
  const size_t runes = utf8::RuneCount(mermaid);
  if (runes > kMermaidMaxRunes) {
    return textOnly(Sprintf("创建失败: mermaid 源码过长（%d 字符，上限 %d），请精简图的内容", runes, kMermaidMaxRunes));
  }
  QLOG("[chat] create_whiteboard staged: %s (%d chars)", *name, runes);
  ToolEvent ev;
  ev.Kind = "whiteboard_pending";
  ev.Path = *name;
  // Goes into its own field and not into Content, since it is source still to be converted and not
  // a finished board.
  ev.Mermaid = std::move(mermaid);
  return {"白板 " + *name + " 的创建请求已受理。" +
              "请告知用户：在回复下方的白板卡片中选择保存目录并确认后，界面才会把 Mermaid 转换成白板图形并保存；"
              "若卡片提示转换失败，可用卡片上的按钮复制 Mermaid 源码手动处理。你无法也不应代替用户选择。",
          std::move(ev), std::nullopt};
}

// ---- Definitions ---------------------------------------------------------------

namespace {

json str(std::string_view d) { return {{"type", "string"}, {"description", d}}; }

// The schema does not describe itself recursively: children are plain objects here, and their
// shape is given in words. What a nested node really holds is checked by readNode and validate.
json nodeSchema() {
  return {{"type", "object"},
          {"description",
           "根节点。每个节点形如 {\"text\":\"节点文字\",\"icon\":[\"priority_1\"],\"note\":\"备注文字\",\"children\":[…]}"
           "，children 里的每个元素也是同样的节点结构，可逐层嵌套；根节点是导图主题。节点文字务必简短（几个字到一句话），层级一般不超过 4 层"},
          {"properties",
           {{"text", str("节点文字。要标序号/优先级/进度请用 icon 字段，不要把 1️⃣ ✅ 这类字符写进文字里")},
            {"icon",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description",
               "该节点的图标 id 数组，只能取内置图标：priority_1 ~ priority_10（优先级 1~10）、progress_1 ~ progress_8"
               "（进度，progress_1 为 0%、progress_8 为 100%）、expression_1 ~ expression_20（表情）、sign_1 ~ sign_23"
               "（标记，如对勾/星标/旗帜）。不设图标时省略该字段，写入名单之外的 id 会被拒绝"}}},
            {"note", str("该节点的备注（悬停/点击才展开的长文说明）。节点文字放不下的解释、定义、背景写这里，"
                         "不要塞进 text 或另开子节点。不设备注时省略该字段")},
            {"children",
             {{"type", "array"},
              {"items", {{"type", "object"}}},
              {"description", "子节点数组，每个元素与本节点同构（{text, icon, note, children}）"}}}}},
          {"required", {"text"}}};
}

// Shared by creating and updating, which take the same arguments and differ only in what they say
// about the name.
json treeParams(std::string_view name_description) {
  return {{"type", "object"},
          {"properties", {{"name", str(name_description)}, {"root", nodeSchema()}}},
          {"required", {"name", "root"}}};
}

constexpr std::string_view kMapNameDescription =
    "导图名称（可含库内子文件夹），如「读书笔记」或「项目/季度规划」；不要带 personal/mindmap/ 前缀和扩展名";

// Wraps a handler that needs only the vault session and the argument text. The handler is a
// template argument, so the lambda captures nothing.
template <ChatToolResult (*Exec)(const VaultSession&, std::string_view)>
ChatToolFn bySession() {
  return [](const Context&, chatTurnState& state, const ToolCallPart& call) { return Exec(state.session, call.arguments); };
}

}  // namespace

std::vector<ChatTool> mindmapTools() {
  std::vector<ChatTool> tools;
  tools.push_back(
      {chatToolDef("create_mindmap",
                   "在思维导图库中创建一张新的思维导图。适用于层级化梳理：知识框架、分类清单、大纲。节点除文字外还可带 icon"
                   "（内置图标，用于优先级/进度/标记）与 note（悬停展开的备注长文）。导图不会立即落盘：用户会在界面上选择保存目录并确认后才真正保存。"
                   "注意 name 是思维导图库内的相对路径，不要带 personal/mindmap/ 之类的目录前缀，也不要带扩展名。",
                   treeParams(kMapNameDescription)),
       bySession<execCreateMindmap>()});
  tools.push_back(
      {chatToolDef("read_mindmap",
                   "读取思维导图库中某张已存在导图的当前节点大纲（缩进层级即父子关系）。修改既有导图前先用它取回当前内容，"
                   "再在此基础上增删改、用 update_mindmap 整体写回。注意 name 是思维导图库内的相对路径，不要带 personal/mindmap/ 前缀，也不要带扩展名。",
                   {{"type", "object"},
                    {"properties",
                     {{"name", str("要读取的导图名称（可含库内子文件夹），如「读书笔记」或「项目/季度规划」；"
                                   "不要带 personal/mindmap/ 前缀和扩展名")}}},
                    {"required", {"name"}}}),
       bySession<execReadMindmap>()});
  // The description insists on the complete tree because execUpdateMindmap replaces the root as a
  // whole: a node the model leaves out is gone once the user applies the change.
  tools.push_back(
      {chatToolDef("update_mindmap",
                   std::string("对思维导图库中一张【已存在】的思维导图提出修改：整体替换它的节点内容。root 必须是修改后的【完整】节点树"
                               "（在原有节点基础上增删改后的全量结果），不是增量补丁——它会整体替换该导图的内容，未包含的原节点会丢失，"
                               "所以务必带上要保留的所有节点，包括原有节点上的 icon 与 note（大纲里以 [图标: …] [备注: …] 标出，"
                               "要保留就原样填回对应字段）。修改不会立即落盘：用户会在回复下方的卡片上查看改动并点「应用修改」后才真正写入，"
                               "因此调用成功只代表已受理，不要声称已改好。系统只替换内容，导图的布局与主题保持不变。"
                               "当用户要求「修改/补充/调整」某张已有导图时用本工具，不要用 create_mindmap 另存新图来代替修改。") +
                       std::string(kProposalRule) + "\n" + std::string(kMindmapRequestRule) +
                       "\n注意 name 是思维导图库内的相对路径，须指向已存在的导图，不要带 personal/mindmap/ 前缀和扩展名。",
                   treeParams("要修改的已存在导图的名称（库内相对路径，可含子文件夹）；不要带 personal/mindmap/ 前缀和扩展名")),
       bySession<execUpdateMindmap>()});
  // The description sends layouts of aligned rows and columns to another tool, as Mermaid's own
  // layout cannot draw parallel lanes.
  tools.push_back(
      {chatToolDef(
           "create_whiteboard",
           "在白板库中创建一张新的白板图。适用于图形化表达：流程图、时序图、类图、状态图、ER 图、架构图、关系图。图的内容用 Mermaid 语法描述"
           "（如 flowchart TD、sequenceDiagram、classDiagram、stateDiagram-v2、erDiagram），排版由系统自动完成，这五种图种转出来都是可编辑的图形"
           "（其它图种以图片形式插入）。但**泳道图（跨职能流程图）、表格/矩阵、看板、线框图、以及任何需要对齐成行列或需要贯通横带的版面，"
           "一律改用 create_whiteboard_elements**——Mermaid 的 subgraph 是分组框而不是泳道，自动排版排不出平行的道。"
           "白板不会立即落盘：用户会在界面上选择保存目录并确认后才转换保存。注意 name 是白板库内的相对路径，不要带 personal/whiteboard/ "
           "之类的目录前缀，也不要带扩展名。",
           {{"type", "object"},
            {"properties",
             {{"name", str("白板名称（可含库内子文件夹），如「登录流程」或「架构/服务拓扑」；不要带 personal/whiteboard/ 前缀和扩展名")},
              {"mermaid", str("完整的 Mermaid 源码，如 flowchart TD 开头的流程图定义；节点文字与对话语言一致（通常中文）")}}},
            {"required", {"name", "mermaid"}}}),
       bySession<execCreateWhiteboard>()});
  return tools;
}

}  // namespace qel
