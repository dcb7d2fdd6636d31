// CJK radicals read as the ideographs they stand for.
//
// CJK fonts draw many radicals (Kangxi Radicals U+2F00-U+2FDF, CJK
// Radicals Supplement U+2E80-U+2EFF) with the very glyph of an ideograph
// (U+2F42 and U+6587 both draw 文), so text taken back from glyphs (a
// PDF's text layer, an imported PDF) often names the radical where the
// writer meant the ideograph. A Kangxi radical folds to its NFKC form; a
// supplement radical, which NFKC leaves alone but for two, to the ideograph
// of its table (those that common CJK fonts draw with an ideograph's
// glyph, and those whose ideograph is plain; stroke forms without one
// stay as they are).
#ifndef QEL_COMMON_CJK_RADICALS_H_
#define QEL_COMMON_CJK_RADICALS_H_

#include <string>
#include <string_view>

namespace qel {

inline constexpr bool IsCjkRadical(char32_t r) { return r >= 0x2E80 && r <= 0x2FDF; }

// The ideograph `r` stands for; `r` itself for every other code point.
char32_t RadicalIdeograph(char32_t r);

// UTF-8 text with every radical folded (invalid bytes kept as they are).
std::string FoldCjkRadicals(std::string_view s);

}  // namespace qel

#endif  // QEL_COMMON_CJK_RADICALS_H_
