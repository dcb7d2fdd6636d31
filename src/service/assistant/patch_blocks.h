// Replacing one fragment of a text by another when the fragment can be
// found in exactly one place: the edits the assistant makes by quoting the
// text it wants changed (sticky cards, document patch blocks) all go
// through replaceUnique, so that an edit never lands in the wrong place.
#ifndef QEL_SERVICE_ASSISTANT_PATCH_BLOCKS_H_
#define QEL_SERVICE_ASSISTANT_PATCH_BLOCKS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// `text` with its one occurrence of `old_text` replaced by `new_text`.
// Several exact occurrences: the first of old+"\n", "\n"+old and
// "\n"+old+"\n" that occurs exactly once is replaced by the same form of
// the new text, else "在原文中出现 %d 次，无法唯一定位" (the exact count).
// None: the line-wise match of replaceLinesTrimmed, else "在原文中未找到匹配
// （已尝试忽略行首尾空白）". Callers never pass a blank `old_text`.
Result<std::string> replaceUnique(std::string_view text, std::string_view old_text, std::string_view new_text);

// The lines of `old_text` without its blank first and last lines, found as
// whole lines of `text` at exactly one place, comparing lines first without
// their trailing blanks and tabs, then without any surrounding white space;
// they are replaced by the lines of `new_text` without its blank edge lines
// and all lines joined with "\n". None when neither comparison finds
// exactly one place, or when `old_text` has no line that is not blank.
std::optional<std::string> replaceLinesTrimmed(std::string_view text, std::string_view old_text,
                                               std::string_view new_text);

// `lines` without their leading and trailing blank lines (nothing left
// after trimming white space); the inner lines unchanged.
std::vector<std::string> trimBlankEdges(std::vector<std::string> lines);

// --- Patch blocks ---------------------------------------------------------
//
// A chat reply that changes the linked document ends with one ```qel-patch
// fence of SEARCH/REPLACE blocks: a line beginning with "<<<<<<< SEARCH",
// the lines to find, a line beginning with "=======", the lines to put in
// their place, a line beginning with ">>>>>>> REPLACE".

// One block: the search and the replacement text, each its lines joined
// with "\n".
struct patchBlock {
  std::string Search;
  std::string Replace;
};

// A block that did not apply: its 1-based place among the blocks, its
// search text and the reason (replaceUnique's text, or "SEARCH 为空").
struct patchFailure {
  int Index = 0;
  std::string Search;
  std::string Reason;
};

struct PatchOutcome {
  std::string text;  // after the blocks that applied
  int applied = 0;
  std::vector<patchFailure> failures;  // in block order
};

// The text without a code fence around all of it: a first line of three
// backticks (and a tag) and a closing line of three backticks are dropped,
// with the trailing blanks and line breaks before it. An unclosed fence,
// or text without a line break, is returned unchanged.
std::string stripDocFence(std::string_view text);

// The complete blocks of a patch, fenced or bare; lines outside blocks are
// ignored, and a block the text ends inside is dropped.
std::vector<patchBlock> parsePatchBlocks(std::string_view patch);

// The blocks applied in order with replaceUnique, each to the text the
// ones before it left; a failed block leaves the text as it was.
PatchOutcome applyPatchBlocks(std::string_view text, const std::vector<patchBlock>& blocks);

// The document at `path` with every block of `patch` applied, or an error:
// the read's ("读取文档失败: %w"), "未解析到有效修改块" for a patch without
// a block, and "%d/%d 个修改块未命中（第 %d 块：%s）" when any block failed
// (all or nothing). Nothing is written.
Result<std::string> ApplyPatchText(const VaultSession& session, std::string_view path, std::string_view patch);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_PATCH_BLOCKS_H_
