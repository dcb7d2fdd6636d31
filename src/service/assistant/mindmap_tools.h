// The chat tools over the mind-map and whiteboard libraries: create_mindmap
// stages a new mind map from a node tree, read_mindmap gives a stored map
// as an indented outline, update_mindmap stages a whole new node tree for a
// stored map, and create_whiteboard stages a new whiteboard described in
// Mermaid (the page converts it). Nothing is written here: the page saves
// through the library routes once the user confirms the card.
#ifndef QEL_SERVICE_ASSISTANT_MINDMAP_TOOLS_H_
#define QEL_SERVICE_ASSISTANT_MINDMAP_TOOLS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/assistant/chat_tools.h"
#include "service/vault/vault_session.h"

namespace qel {

// A node's note may hold this many characters.
inline constexpr size_t kMindmapNoteMaxRunes = 2000;
// A staged tree may hold this many nodes: every later write of the
// conversation file carries it.
inline constexpr size_t kMindmapMaxNodes = 5000;
// A Mermaid source may hold this many characters.
inline constexpr size_t kMermaidMaxRunes = 20000;

// The paragraph on requests to change a linked or named mind map.
inline constexpr std::string_view kMindmapRequestRule =
    "用户已关联、@ 引用或点名已有导图，并要求「根据截图补全思维导图文件」「补充功能节点」「完善这张导图」时，"
    "就是要求修改该导图，不是只要一份文字建议；目标明确且信息足够时，基于当前大纲直接调用 update_mindmap 生成修改提案。"
    "不要只贴节点树就结束。工具受理成功后才提示已生成提案，用户点击「应用修改」后才落盘，不能声称已经修改文件。";

// One node as the model sends it.
struct mindmapNodeArg {
  std::string text;
  std::vector<std::string> icon;
  std::string note;
  std::vector<mindmapNodeArg> children;

  // The first fault of the subtree: an icon outside the built-in ones, or a
  // note over kMindmapNoteMaxRunes. `label` names the node ("根节点" when
  // empty); a child's label is "<label> > <its text>".
  Error validate(std::string_view label) const;
  // The node as the editor stores it: {"data": {"text", "icon"?, "note"?},
  // "children": [...]}, texts trimmed, icon ids in their plain spelling.
  nlohmann::json toMap() const;
};

// The model's node tree read from `value` (null reads as an empty node).
// `too_many` tells a tree over kMindmapMaxNodes from a member of the wrong
// kind, whose error names it ("root.children[1].icon 应为数组").
struct mindmapTreeRead {
  mindmapNodeArg root;
  Error error;
  bool too_many = false;
};
mindmapTreeRead readMindmapTree(const nlohmann::json* value);

// Whether `id` is a built-in icon: priority_1..10, progress_1..8,
// expression_1..20, sign_1..23; the number may carry a sign and leading
// zeros.
bool mindmapIconAllowed(std::string_view id);
// "priority_1 ~ priority_10、progress_1 ~ progress_8、...".
std::string mindmapIconHelp();

// create_mindmap, read_mindmap, update_mindmap and create_whiteboard.
std::vector<ChatTool> mindmapTools();

ChatToolResult execCreateMindmap(const VaultSession& session, std::string_view args);
ChatToolResult execReadMindmap(const VaultSession& session, std::string_view args);
ChatToolResult execUpdateMindmap(const VaultSession& session, std::string_view args);
ChatToolResult execCreateWhiteboard(const VaultSession& session, std::string_view args);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_MINDMAP_TOOLS_H_
