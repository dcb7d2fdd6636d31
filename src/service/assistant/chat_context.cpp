// The context blocks of a chat turn that name vault items: the item open in
// the page and the @-referenced items, built on the chat links and their
// digests (chat_links.h).
#include <sys/stat.h>

#include <set>

#include "common/fileio.h"
#include "common/logger.h"
#include "service/assistant/chat_links.h"
#include "service/assistant/chat_prompt.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// Refs that are rejected or skipped do not use up a place.
constexpr size_t kMaxRefs = 8;
constexpr std::string_view kRefsRoot = "personal/post";

// Takes any link that is not a document: whatever is not a mind map, whiteboard or sheet falls
// through to the sticky builder, so the caller must have filtered out "doc" first.
std::string RefDigest(const VaultSession& session, const ChatLink& link) {
  if (link.kind == "mindmap") return buildMindmapRefContext(session, link.target);
  if (link.kind == "whiteboard") return buildWhiteboardRefContext(session, link.target);
  if (link.kind == "sheet") return buildSheetRefContext(session, link.target);
  return buildStickyRefContext(session, link.target);
}

}  // namespace

// A document receives current_doc whole, while the library kinds receive only link.target, the
// name without its kind prefix.
std::string currentItemContext(const VaultSession& session, std::string_view current_doc) {
  if (current_doc.empty()) return "";
  const ChatLink link = parseChatLink(current_doc);
  if (link.kind == "mindmap") return buildMindmapLinkContext(session, link.target);
  if (link.kind == "whiteboard") return buildWhiteboardLinkContext(session, link.target);
  if (link.kind == "sheet") return buildSheetLinkContext(session, link.target);
  if (link.kind == "sticky") {
    QLOG("[chat] current_doc is a sticky, no context injected: %q", current_doc);
    return "";
  }
  return currentDocContext(current_doc);
}

// Sorts the refs into three lists that share one count, then writes documents, folders and item
// snapshots in that order, keeping ref order within each list. A ref given twice is listed twice
// and takes two places.
std::string buildRefsBlock(const VaultSession& session, const std::vector<std::string>& refs) {
  std::vector<std::string> docs, dirs, snapshots;
  std::set<std::string> kinds;
  size_t accepted = 0;
  for (const std::string& ref : refs) {
    // Tested before a ref is looked at, so exactly eight accepted refs with none after them log
    // nothing.
    if (accepted == kMaxRefs) {
      QLOG("[chat] refs capped at %d, %d dropped", kMaxRefs, refs.size() - accepted);
      break;
    }
    const ChatLink link = parseChatLink(ref);
    // Counted as accepted whatever text the digest returns.
    if (link.kind != "doc") {
      snapshots.push_back(RefDigest(session, link));
      kinds.insert(link.kind);
      ++accepted;
      continue;
    }
    Result<std::string> clean = SafeRelPath(ref);
    if (!clean.ok()) {
      QLOG("[chat] ref rejected (unsafe path): %q", ref);
      continue;
    }
    // Compares the cleaned path, not the raw ref. The added slash keeps a sibling such as
    // "personal/postbox/a.md" from passing as a path below the root.
    if (*clean != kRefsRoot && !clean->starts_with(std::string(kRefsRoot) + "/")) {
      QLOG("[chat] ref rejected (outside %s): %q", kRefsRoot, ref);
      continue;
    }
    // A failed stat returns a negative errno, hence the -r in the log line.
    struct stat st;
    if (int r = CurrentFileSystem().stat(GetDocFullPath(session, *clean), &st); r < 0) {
      QLOG("[chat] ref rejected (stat failed): %q: %v", ref, ErrnoError("stat", -r));
      continue;
    }
    // Tested before the suffix, so a folder named "x.md" is listed as a folder.
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(*clean);
    } else if (clean->ends_with(".md")) {
      docs.push_back(*clean);
    } else {
      continue;  // another kind of file: left out, and not counted
    }
    ++accepted;
  }
  // Nothing accepted means no block at all, so no heading stands without entries.
  if (accepted == 0) return "";
  std::string out;
  if (!docs.empty() || !dirs.empty()) {
    out += "\n\n【用户 @ 引用的资料】用户在本轮消息里用 @ 明确点名了以下知识库内容（消息中的 @ 显示名省略了 personal/post/ 前缀与 .md "
           "后缀，实际路径如下）：\n";
    for (const std::string& d : docs) out += "- 文档：" + d + "\n";
    for (const std::string& d : dirs) out += "- 目录：" + d + "/\n";
    out += "硬性规则：回答前必须先调用 read_doc 逐一读取上述被引用的文档；被引用的目录先用 list_docs（dir 参数）查看其中有哪些文档，"
           "再按需 read_doc。用户点名的资料优先于全库检索——不得跳过不读、凭对话历史或猜测作答。\n";
  }
  for (const std::string& s : snapshots) out += "\n" + s;
  if (!snapshots.empty()) {
    out += refSnapshotsNote();
    // The set holds each kind once, so two mind maps bring one note; the notes follow this fixed
    // order, not that of the refs.
    for (const char* kind : {"mindmap", "whiteboard", "sticky", "sheet"}) {
      if (kinds.contains(kind)) out += refKindNote(kind);
    }
  }
  return out;
}

}  // namespace qel
