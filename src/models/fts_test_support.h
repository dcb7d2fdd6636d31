// For tests only: what it means for a text to hold a query as one phrase of
// the full-text table's tokenizer, told without the tokenizer: the text and
// the query folded (ASCII letters to lower case; every run of characters
// other than letters, digits and Han, and every boundary between Latin and
// Han, as one blank), and the query found where a word starts.
#ifndef QEL_MODELS_FTS_TEST_SUPPORT_H_
#define QEL_MODELS_FTS_TEST_SUPPORT_H_

#include <cctype>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace qel {

inline std::string FoldForPhrase(std::string_view text) {
  std::string out;
  int last = 0;  // 0 blank, 1 Latin, 2 Han
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(text.substr(i), &len);
    const int kind = utf8::IsHan(r) ? 2 : (len > 1 || r < 0x80) && utf8::IsLetterOrDigit(r) ? 1 : 0;
    if (kind == 0 || (last != 0 && kind != last)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    }
    if (kind == 1 && r < 0x80) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(r)));
    } else if (kind != 0) {
      out.append(text.substr(i, len));
    }
    last = kind;
    i += len == 0 ? 1 : len;
  }
  return out;
}

// `folded` (FoldForPhrase of a text) holds `query` (folded too) at a word start.
inline bool HoldsFoldedPhrase(const std::string& folded, const std::string& query) {
  for (size_t p = folded.find(query); p != std::string::npos; p = folded.find(query, p + 1)) {
    if (p == 0 || folded[p - 1] == ' ') return true;
  }
  return false;
}

}  // namespace qel

#endif  // QEL_MODELS_FTS_TEST_SUPPORT_H_
