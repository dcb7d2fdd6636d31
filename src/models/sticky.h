// Sticky cards: the record, the card file (a YAML header between two "---"
// lines, then the card's Markdown text), card ids, and the sanitisers every
// card passes before it is stored.
//
// Nothing here takes a lock; the wall (service/assets/sticky.h) holds the sticky
// lock around every read and write of card files.
#ifndef QEL_MODELS_STICKY_H_
#define QEL_MODELS_STICKY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace qel {

struct Sticky {
  std::string ID;     // also the file name without ".md"
  std::string List;   // empty = the default list
  std::string Text;   // Markdown
  std::string Color;  // one of kStickyColors
  std::string Look;   // one of kStickyLooks, or empty
  double X = -1;      // free layout, pixels; -1 = not placed
  int64_t Y = -1;
  int64_t W = 0;  // 0 = default size
  int64_t H = 0;
  int64_t Col = -1;  // grid layout; -1 = not placed
  int64_t Row = -1;
  bool Pinned = false;
  bool Collapsed = false;
  std::vector<int64_t> Folded;                   // folded code blocks
  std::map<int64_t, std::vector<int64_t>> ColW;  // table -> column widths
  bool Archived = false;
  std::string Created;
  std::string Updated;
  int64_t Seq = -1;   // place in the wall's order; never sent in JSON
  int64_t AIRev = 0;  // revision of the text changed by compare-and-set

  bool operator==(const Sticky&) const = default;
};

inline constexpr std::array<std::string_view, 6> kStickyColors = {"yellow", "green", "blue", "pink", "purple", "gray"};
inline constexpr std::array<std::string_view, 5> kStickyLooks = {"tape-top", "tape-two", "tape-diag", "tape-corners",
                                                                 "tape-side"};
// Walls hold at most this many cards, at load and in a posted wall.
inline constexpr size_t kMaxStickies = 5000;
// Card files larger than this are not read (skipped as unreadable).
inline constexpr size_t kMaxStickyFileSize = size_t{1} << 20;

// --- Card files ------------------------------------------------------------------

// The parts of a card file. has_header is false when the first line is not
// exactly "---" (the whole text is then the body); an unclosed header is an
// error ("unclosed frontmatter").
struct StickyFrontmatter {
  std::string header;  // the header lines joined with LF, plus a final LF
  std::string body;
  bool has_header = false;
};
Result<StickyFrontmatter> SplitStickyFrontmatter(std::string_view text);

// Reads a card file; nullopt for a malformed file (unclosed header, YAML
// that does not parse or is not a mapping, a value of the wrong type).
// Nothing is sanitised: the card carries the file's values.
std::optional<Sticky> ParseStickyFile(std::string_view id, std::string_view bytes);

// The bytes of the card file: "---", the header keys in their fixed order
// (list, color, look, x, "y", w, h, col, row, pinned, collapsed, folded,
// colw, archived, created, updated, seq, ai_rev) with their omission rules,
// "---", and when the text is not empty an empty line, the text and LF.
std::string SerializeSticky(const Sticky& card);

// Replaces <dir>/<id>.md through a ".sticky-*.tmp" file (created 0600,
// written, fsynced, renamed over the target). On failure the temporary file
// is removed, the target is unchanged, and the error is one of "create
// sticky temp: %w", "write sticky temp: %w", "close sticky temp: %w",
// "rename sticky temp: %w".
Error WriteStickyFile(const std::string& dir, std::string_view id, std::string_view bytes);

// --- Ids and new cards -------------------------------------------------------------

// 1 to 64 ASCII letters, digits, "_" or "-", and not a reserved device name
// (con, prn, aux, nul, com1-9, lpt1-9) in any case.
bool ValidStickyID(std::string_view id);
// Eight lower-case hex digits from four random bytes, drawn again while in
// `taken` (lower-case ids); "s<n+1>" when the random source fails.
std::string UniqueStickyID(const std::unordered_set<std::string>& taken);
// The same over any set: taken(id) tells whether a lower-case id is taken,
// taken_count how many are.
std::string UniqueStickyID(const std::function<bool(const std::string&)>& taken, size_t taken_count);
// A random colour of kStickyColors; "yellow" without a random source.
std::string RandomStickyColor();
// ASCII lower case.
std::string LowerStickyID(std::string_view id);
// Local time to the minute: "2026-09-07T09:40".
std::string StickyNow();

// --- Sanitisers --------------------------------------------------------------------

// Clean values (see the rules in sticky.cpp); the id is unchanged, seq 0.
Sticky SanitizeSticky(const Sticky& card);
// Every field but seq and ai_rev equal (x bit for bit).
bool SameStickyContent(const Sticky& a, const Sticky& b);
// SanitizeSticky leaves the card's content as it is: a posted card with the
// same content then sanitises to this card.
bool IsSanitizedSticky(const Sticky& card);
// The first kMaxStickies cards, each sanitised; a card whose id is invalid
// or (ignoring case) repeats an earlier one gets a new id.
std::vector<Sticky> SanitizeStickies(const std::vector<Sticky>& cards);
// Tabs and line ends become spaces, other controls go, trimmed, 80 chars.
std::string SanitizeStickyLabel(std::string_view text);
// Drops white space, controls and "="; stops once 64 bytes are held.
std::string SanitizeStickyToken(std::string_view text);
// 0..100000, unique, ascending, at most 1000.
std::vector<int64_t> SanitizeFoldedList(const std::vector<int64_t>& list);
// Keys 0..100000 with 1..100 positive widths (capped at 100000), at most
// 100 entries.
std::map<int64_t, std::vector<int64_t>> SanitizeColWMap(const std::map<int64_t, std::vector<int64_t>>& m);

// --- JSON ----------------------------------------------------------------------------

// The card as the API sends it (seq never; folded, colw and ai_rev left out
// when empty or 0). A posted wall is bound by its route (controller/sticky.h).
nlohmann::ordered_json StickyToJSON(const Sticky& card);

}  // namespace qel

#endif  // QEL_MODELS_STICKY_H_
