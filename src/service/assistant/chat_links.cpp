/*
 * Turns the text name of a vault item into a file check, or into a block of Chinese text for the
 * model. parseChatLink splits the name into kind and target, and ChatLinkExists resolves that
 * target to a path and stats it. The build functions take the bare target without its prefix: they
 * read the item through the session, parse or digest it, and wrap the result in a header and, for
 * link blocks, instructions. Nothing is cached here, so a block shows the item as read during the
 * call. A failed read or parse is logged before its sentence is returned.
 */
#include "service/assistant/chat_links.h"

#include <sys/stat.h>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "service/assets/item_digest.h"
#include "service/assets/mindmap.h"
#include "service/assets/sheet.h"
#include "service/assets/sticky.h"
#include "service/assets/whiteboard.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// Both markers open with a line break, so they stand on their own line below the cut text. They
// come on top of kSnapshotRunes, not out of it.
constexpr std::string_view kSheetCut = "\n…（表格过大，其余内容已截断）";
constexpr std::string_view kStickyCut = "\n（正文过长已截断，需要全文请用 read_sticky）";

// A failed stat counts as absent whatever its cause. The order matters: st is read only after stat
// has filled it.
bool IsRegularTarget(const std::string& path) {
  struct stat st;
  return !path.empty() && CurrentFileSystem().stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// The rules on proposals that every block naming an item the model may
// change carries: wanting a change and agreeing to save it are apart.
constexpr std::string_view kProposalRules =
    "【修改与提案规则】\n"
    "- 用户想要修改，与用户同意保存，是两件事：提案只有在用户确认后才会保存。\n"
    "- 当用户明确要求修改、补全或完善已有内容，且目标和所需信息都已足够时，立即准备可供审阅的提案，"
    "不要再次征求同意，也不要让用户自己去调用工具。\n"
    "- 仅仅关联或 @ 引用某个条目，并不是修改请求；用户说「只要建议」「先列方案」或「不要修改」时，只作回答。\n"
    "- 缺少必要信息时先询问，不要猜测。\n"
    "- 在真正发出提案之前不要声称已有提案；在用户确认之前不要声称文件已保存。\n"
    "- 不具备所需能力时如实说明，绝不要用新建文件来冒充修改。\n";

// ---- Mind maps ----

std::string MindmapHeader(std::string_view name) {
  // Ends in a line break, so the outline's introduction or a failure sentence starts on a new
  // line.
  return "【当前关联的思维导图】用户已把思维导图「" + std::string(name) + "」关联到本会话。" +
         "当用户提到「这张导图」「这个脑图」「当前导图」时，指的就是它。\n";
}

// kProposalRules is joined in only here, as the whiteboard and sheet texts say those items cannot
// be modified. The name is repeated so that the model passes update_mindmap the linked map and no
// other. By this text the tool writes the whole tree back, so anything the model leaves out would
// be lost; hence the line on the [图标: …] and [备注: …] suffixes, whose wording must match what the
// outline prints.
std::string MindmapInstructions(std::string_view name) {
  return "你可以依据上面的大纲总结、分析、回答问题，并提出扩展建议。\n" + std::string(kProposalRules) +
         "- 要求依据截图补全这张导图、添加节点，或完善关联、引用或点名的导图，都是修改它的请求："
         "应以 update_mindmap 提案作答，而不是只贴出一棵节点树。\n"
         "- 需要修改时：依据大纲构建修改后的完整节点树，调用 update_mindmap，name 设为「" +
         std::string(name) +
         "」；它会整体写回节点树，并保留布局和主题。\n"
         "- 用户在回复下方的卡片上点击「应用修改」之前，什么都不会保存；工具调用成功只表示提案已被接受。\n"
         "- 没有真正调用 update_mindmap 就声称已提出修改是虚假报告，因为那样不会出现任何卡片。\n"
         "- 大纲各行末尾的 [图标: …] 和 [备注: …] 是节点的图标与备注字段，修改时要原样填回以免丢失。\n"
         "- 不要用 create_mindmap 另存一张新导图来代替修改。";
}

// ---- Whiteboards ----

std::string WhiteboardHeader(std::string_view name) {
  return "【当前关联的白板】用户已把白板「" + std::string(name) + "」关联到本会话。" +
         "当用户提到「这张白板」「这个流程图」「当前白板」时，指的就是它。\n";
}

// Offers a new board under an unused name in place of a change, and picks the tool by layout:
// Mermaid for relations, explicit elements where positions matter.
constexpr std::string_view kWhiteboardInstructions =
    "你可以依据上面的摘要总结、分析、回答问题；摘要里没有的视觉细节（颜色、位置、手绘笔迹）不要猜测。\n"
    "- 已有的白板无法修改，用户要求修改时请如实说明。\n"
    "- 可以提议把调整后的内容另存为一张新白板，名称不能与已有白板重复："
    "关系图用 create_whiteboard 并写 Mermaid，泳道图等需要精确摆放的布局用 create_whiteboard_elements 给出明确的元素。";

// ---- Sheets ----

std::string SheetHeader(std::string_view name) {
  return "【当前关联的电子表格】用户已把电子表格「" + std::string(name) + "」关联到本会话。" +
         "当用户提到「这张表」「这个表格」「当前表格」时，指的就是它。\n";
}

// Names what the snapshot lacks so that the model does not take a shown value for the whole cell:
// a cell showing 30 may hold a formula.
constexpr std::string_view kSheetInstructions =
    "快照只含单元格的可见（显示）文字，不含公式、数字格式、单元格样式、合并单元格和图表，这些不要猜测。\n"
    "- 电子表格无法修改，用户要求修改时请如实说明。\n"
    "- 可以把表格内容整理成文档（create_doc）、思维导图（create_mindmap）或便签（create_sticky），交由用户确认。";

// Quotes the error's own message, which the reference blocks leave out. The instructions are not
// added on this path, so the model gets no guidance on changing an item it has not seen.
std::string ReadFailure(std::string_view header, const Error& err, std::string_view noun) {
  return std::string(header) + "但系统读取它失败（" + err.message() + "），它可能已被移动或删除。" +
         "请如实告知用户无法读取" + std::string(noun) + "，不要凭历史消息猜测其内容。";
}

// The digest cut to the snapshot size; *cut tells whether it was.
std::string CutSnapshot(std::string text, bool* cut) {
  *cut = utf8::RuneCount(text) > kSnapshotRunes;
  // Counted in runes, so a Chinese character costs the same as a Latin letter. A text of exactly
  // kSnapshotRunes is kept whole; one rune more sets *cut.
  return *cut ? utf8::TruncateRunes(text, kSnapshotRunes) : text;
}

}  // namespace

ChatLink parseChatLink(std::string_view link) {
  for (std::string_view kind : {"mindmap", "whiteboard", "sheet", "sticky"}) {
    // The length test comes first to keep link[kind.size()] in range: "mindmap" alone fails it and
    // ends up as a document. "sheet:" passes with 6 > 5 and gives an empty target. The colon test
    // keeps a path such as "sheets/a.md" a document.
    if (link.size() > kind.size() && link.starts_with(kind) && link[kind.size()] == ':') {
      return {std::string(kind), std::string(link.substr(kind.size() + 1))};
    }
  }
  return {"doc", std::string(link)};
}

bool ChatLinkExists(const VaultPaths& paths, std::string_view link_in) {
  // Trimmed before parsing because a leading blank would hide the prefix. Blanks after the colon
  // stay: " sheet: q1 " gives the target " q1".
  const std::string_view link = utf8::TrimSpace(link_in);
  if (link.empty() || paths.VaultRoot.empty()) return false;
  const ChatLink parsed = parseChatLink(link);
  // Starts as an error; the branches below either replace it or return, so the last line can judge
  // the outcome for all kinds that have a path.
  Result<std::string> path = Error::New("no path");
  if (parsed.kind == "mindmap") {
    path = mindmapFilePath(paths, parsed.target);
  } else if (parsed.kind == "whiteboard") {
    path = whiteboardFilePath(paths, parsed.target);
  } else if (parsed.kind == "sheet") {
    path = sheetFilePath(paths, parsed.target);
  } else if (parsed.kind == "sticky") {
    // Cards are read by id, not by a path built here, so an existing card gives false too. Callers
    // must not read that as a missing card.
    return false;
  } else {
    // The target must pass SafeRelPath before it is joined to the root, and the join uses the
    // checked *rel, not the raw target.
    Result<std::string> rel = SafeRelPath(parsed.target);
    if (!rel.ok()) return false;
    path = JoinPath(paths.VaultRoot, *rel);
  }
  return path.ok() && IsRegularTarget(*path);
}

// ---- Link blocks ---------------------------------------------------------------

std::string buildMindmapLinkContext(const VaultSession& session, std::string_view name) {
  // Made before the read because the failure returns begin with it as well.
  const std::string header = MindmapHeader(name);
  Result<std::string> bytes = GetMindmap(session, name);
  if (!bytes.ok()) {
    QLOG("[chat] link mindmap %s: read failed: %v", name, bytes.error());
    return ReadFailure(header, bytes.error(), "该导图");
  }
  Result<mindmapOutlineNode> root = ParseMindmapRoot(*bytes);
  // Kept apart from ReadFailure: the bytes were read, so saying that the map may have been moved
  // or deleted would mislead.
  if (!root.ok()) {
    QLOG("[chat] link mindmap %s: parse failed: %v", name, root.error());
    return header + "但其数据无法解析，请如实告知用户。";
  }
  const std::string outline = mindmapOutlineOf(*root);
  QLOG("[chat] link mindmap %s: outline injected (%d bytes)", name, static_cast<int64_t>(outline.size()));
  // The instructions must follow the outline, since they speak of the outline "above". CutSnapshot
  // is not applied here; the outline goes in as mindmapOutlineOf returns it.
  return header + "其最新节点大纲如下（系统每轮实时读取的只读快照）：\n" + outline + "\n" + MindmapInstructions(name);
}

std::string buildWhiteboardLinkContext(const VaultSession& session, std::string_view name) {
  const std::string header = WhiteboardHeader(name);
  Result<std::string> bytes = GetWhiteboard(session, name);
  if (!bytes.ok()) {
    QLOG("[chat] link whiteboard %s: read failed: %v", name, bytes.error());
    return ReadFailure(header, bytes.error(), "该白板");
  }
  Result<std::vector<wbDigestElement>> elements = ParseWhiteboardElements(*bytes);
  if (!elements.ok()) {
    QLOG("[chat] link whiteboard %s: parse failed: %v", name, elements.error());
    return header + "但其数据无法解析，请如实告知用户。";
  }
  bool cut = false;
  // The flag is not used further: a cut board carries no marker, unlike a cut sheet or sticky
  // card.
  const std::string digest = CutSnapshot(buildWhiteboardDigest(*elements), &cut);
  QLOG("[chat] link whiteboard %s: digest injected (%d bytes, %d elements)", name, static_cast<int64_t>(digest.size()),
       static_cast<int64_t>(elements->size()));
  return header + "以下是系统从白板图形数据实时提取的内容摘要（只含文字与连线关系，不含视觉布局）：\n" + digest + "\n" +
         std::string(kWhiteboardInstructions);
}

std::string buildSheetLinkContext(const VaultSession& session, std::string_view name) {
  const std::string header = SheetHeader(name);
  Result<std::string> bytes = GetSheet(session, name);
  if (!bytes.ok()) {
    QLOG("[chat] link sheet %s: read failed: %v", name, bytes.error());
    return ReadFailure(header, bytes.error(), "该表格");
  }
  std::string digest = sheetDigestOf(*bytes);
  // An empty digest is the one signal for both unparseable data and a sheet without content, so
  // the sentence has to name both.
  if (digest.empty()) {
    QLOG("[chat] link sheet %s: parse failed or empty", name);
    return header + "但其数据无法解析或表中没有任何内容，请如实告知用户。";
  }
  bool cut = false;
  digest = CutSnapshot(std::move(digest), &cut);
  QLOG("[chat] link sheet %s: digest injected (%d bytes)", name, static_cast<int64_t>(digest.size()));
  // The marker sits between digest and instructions, so it reads as the end of the data.
  return header + "其内容如下（系统每轮实时读取的只读快照，按行列还原，单元格以 | 分隔）：\n" + digest +
         (cut ? std::string(kSheetCut) : std::string()) + "\n" + std::string(kSheetInstructions);
}

// ---- Reference blocks ------------------------------------------------------------

std::string buildMindmapRefContext(const VaultSession& session, std::string_view name) {
  // Reference headers have no line break after 】, so the sentence runs on in the same line. The
  // reference blocks end in a line break on success and failure alike, which lets several stand
  // one after another; link blocks do not.
  const std::string header = "【用户 @ 引用的思维导图：" + std::string(name) + "】";
  Result<std::string> bytes = GetMindmap(session, name);
  if (!bytes.ok()) {
    QLOG("[chat] ref mindmap %s: read failed: %v", name, bytes.error());
    return header + "系统读取它失败（可能已被移动或删除），请如实告知用户无法读取该导图。\n";
  }
  Result<mindmapOutlineNode> root = ParseMindmapRoot(*bytes);
  if (!root.ok()) {
    QLOG("[chat] ref mindmap %s: parse failed: %v", name, root.error());
    return header + "其数据无法解析，请如实告知用户。\n";
  }
  const std::string outline = mindmapOutlineOf(*root);
  QLOG("[chat] ref mindmap %s: outline injected (%d bytes)", name, static_cast<int64_t>(outline.size()));
  return header + "其节点大纲如下（系统实时提取的只读快照）：\n" + outline + "\n";
}

std::string buildWhiteboardRefContext(const VaultSession& session, std::string_view name) {
  const std::string header = "【用户 @ 引用的白板：" + std::string(name) + "】";
  Result<std::string> bytes = GetWhiteboard(session, name);
  if (!bytes.ok()) {
    QLOG("[chat] ref whiteboard %s: read failed: %v", name, bytes.error());
    return header + "系统读取它失败（可能已被移动或删除），请如实告知用户无法读取该白板。\n";
  }
  Result<std::vector<wbDigestElement>> elements = ParseWhiteboardElements(*bytes);
  if (!elements.ok()) {
    QLOG("[chat] ref whiteboard %s: parse failed: %v", name, elements.error());
    return header + "其数据无法解析，请如实告知用户。\n";
  }
  bool cut = false;
  // Same digest and same limit as the link block; only the text around it is shorter.
  const std::string digest = CutSnapshot(buildWhiteboardDigest(*elements), &cut);
  QLOG("[chat] ref whiteboard %s: digest injected (%d bytes, %d elements)", name, static_cast<int64_t>(digest.size()),
       static_cast<int64_t>(elements->size()));
  return header + "以下是从其图形数据提取的内容摘要（只含文字与连线关系，不含视觉布局）：\n" + digest + "\n";
}

std::string buildSheetRefContext(const VaultSession& session, std::string_view name) {
  const std::string header = "【用户 @ 引用的电子表格：" + std::string(name) + "】";
  Result<std::string> bytes = GetSheet(session, name);
  if (!bytes.ok()) {
    QLOG("[chat] ref sheet %s: read failed: %v", name, bytes.error());
    return header + "系统读取它失败（可能已被移动或删除），请如实告知用户无法读取该表格。\n";
  }
  std::string digest = sheetDigestOf(*bytes);
  if (digest.empty()) {
    QLOG("[chat] ref sheet %s: parse failed or empty", name);
    return header + "其数据无法解析或表中没有任何内容，请如实告知用户。\n";
  }
  bool cut = false;
  // CutSnapshot takes its text by value, so the digest can be moved in and the result assigned
  // back.
  digest = CutSnapshot(std::move(digest), &cut);
  QLOG("[chat] ref sheet %s: digest injected (%d bytes)", name, static_cast<int64_t>(digest.size()));
  return header + "其内容如下（系统实时提取的只读快照，按行列还原，单元格以 | 分隔）：\n" + digest +
         (cut ? std::string(kSheetCut) : std::string()) + "\n";
}

std::string buildStickyRefContext(const VaultSession& session, std::string_view id) {
  // No header is made up front: title and list come from the card, so the failure sentence has
  // only the id to name it by.
  Result<Sticky> card = GetSticky(session, id);
  if (!card.ok()) {
    QLOG("[chat] ref sticky %s: read failed: %v", id, card.error());
    return "【用户 @ 引用的便签：" + std::string(id) + "】系统读取它失败（可能已被删除），请如实告知用户无法读取该便签。\n";
  }
  // A list name of only white space is shown as "默认"; any other name is shown untrimmed.
  const std::string list = utf8::TrimSpace(card->List).empty() ? "默认" : card->List;
  bool cut = false;
  // The text is copied, not moved, because StickyTitle still needs the full text below.
  const std::string body = CutSnapshot(card->Text, &cut);
  QLOG("[chat] ref sticky %s: body injected (%d bytes)", card->ID, static_cast<int64_t>(body.size()));
  return "【用户 @ 引用的便签：" + StickyTitle(card->Text) + "｜清单：" + list + "｜id：" + card->ID + "】" +
         "其完整正文如下（系统实时读取的只读快照）：\n" + body + (cut ? std::string(kStickyCut) : std::string()) + "\n";
}

}  // namespace qel
