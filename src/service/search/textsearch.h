// The literal, grep-like search over the vault's own files: the Markdown
// documents under personal/post, then the text held in whiteboards, mind
// maps and sheets. Case-sensitive, whole-word and regular-expression modes;
// per file the matching lines as HTML with the matches marked.
//
//   Result<TextSearchResult> r = TextSearch(CurrentSession(), "TODO", false, true, false);
//
// Serves GET /api/textsearch and the assistant's text-search tool. Files
// are read as they are on disk, without locks; links are never followed.
#ifndef QEL_SERVICE_SEARCH_TEXTSEARCH_H_
#define QEL_SERVICE_SEARCH_TEXTSEARCH_H_

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace qel {

struct VaultSession;

// Files over this size are skipped.
inline constexpr int64_t kTextSearchMaxFileBytes = 5 * 1024 * 1024;
// The search stops after this many matching files or lines.
inline constexpr size_t kTextSearchMaxFiles = 200;
inline constexpr int64_t kTextSearchMaxLines = 800;
// At most this many lines are listed per file, each shown in at most this
// many characters.
inline constexpr size_t kTextSearchLinesPerFile = 50;
inline constexpr size_t kTextSearchLineChars = 240;

struct TextLineMatch {
  int64_t Line = 0;  // 1-based in a document; 0 in an asset
  std::string HTML;  // escaped, matches in <mark></mark>
};

struct TextFileMatch {
  std::string RelPath;  // a document's vault path; an asset's library name
  std::string Title;
  std::string Kind;  // "whiteboard", "mindmap", "sheet"; empty for documents
  std::vector<TextLineMatch> Matches;
  int64_t Count = 0;  // matching lines or units, not capped
};

struct TextSearchResult {
  std::vector<TextFileMatch> Files;
  int64_t Total = 0;
  bool Truncated = false;
};

// {"rel_path", "title", "kind"?, "matches": [{"line", "html"}], "count"}.
nlohmann::ordered_json TextFileMatchToJSON(const TextFileMatch& f);

// The RE2 expression for the query: escaped unless a regular expression,
// within \b(?:...)\b for whole words, (?i) unless case-sensitive. An
// invalid expression (or one past RE2's memory bound) is an error.
Result<std::unique_ptr<RE2>> buildTextMatcher(std::string_view query, bool caseSensitive, bool wholeWord, bool isRegex);

// The search; a blank query gives the empty result. Fails on an invalid
// expression, on a failed walk of the documents folder, and with ctx's
// error once ctx ends (its caller has gone). The documents are read and
// matched several at a time, the result being that of reading them one by
// one in walk order up to the limits.
Result<TextSearchResult> TextSearch(const VaultSession& session, std::string_view query, bool caseSensitive,
                                    bool wholeWord, bool isRegex, const Context& ctx = Context::Background());

// Whether a text may hold a match of a query that is no regular
// expression, told from its bytes alone (much faster than the expression):
// false only when the text holds none. Made only for an ASCII query when
// case does not count (it is then folded as the expression folds it,
// "K" and the Kelvin sign alike), and for any query when it does.
class LiteralFinder {
 public:
  static std::optional<LiteralFinder> For(std::string_view query, bool caseSensitive);
  bool MayMatch(std::string_view text) const;

 private:
  std::string needle_;  // lower case when case does not count
  bool fold_ = false;
  // Case does not count and the query holds "k" or "s": the text's Kelvin
  // and long s signs match them too.
  bool odd_folds_ = false;
};

// Byte ranges of every non-empty match in `text`, left to right.
std::vector<std::pair<size_t, size_t>> nonEmptyMatches(const RE2& re, std::string_view text);

// `text` escaped, each range within <mark></mark> (a range overlapping the
// one before is skipped).
std::string markRanges(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges);

// One line's HTML: whole up to kTextSearchLineChars characters; a longer
// one as a window of that many characters from 30 before its first match,
// matched again on its own, with "…" where it was cut.
std::string renderMatchedLine(const RE2& re, std::string_view line,
                              const std::vector<std::pair<size_t, size_t>>& ranges);

// The same over an asset's units (line 0 each).
bool matchUnits(const RE2& re, const std::vector<std::string>& units, TextFileMatch* out);

// The searchable texts of one asset kind's file (none when it does not
// parse): a whiteboard's text elements, a mind map's node texts, a sheet's
// names and cell texts.
std::vector<std::string> whiteboardSearchUnits(std::string_view bytes);
std::vector<std::string> mindmapSearchUnits(std::string_view bytes);
std::vector<std::string> sheetSearchUnits(std::string_view bytes);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_TEXTSEARCH_H_
