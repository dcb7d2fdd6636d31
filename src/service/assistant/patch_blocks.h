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

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_PATCH_BLOCKS_H_
