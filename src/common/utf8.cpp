/*
 * Reads, writes, measures, cuts and maps UTF-8 text. The scanning functions decode the rest of the
 * text with DecodeRune and step on by the length it reports; that length is at least 1 on
 * non-empty input, so their loops end. A malformed byte yields kRuneError with length 1, while an
 * encoded U+FFFD yields the same value with length 3, so callers that must tell them apart test
 * the length too. ICU supplies the print, letter and punctuation classes and the case mappings
 * beyond ASCII. No state is kept between calls.
 */
#include "common/utf8.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace qel::utf8 {

char32_t DecodeRune(std::string_view s, size_t* len) {
  if (s.empty()) {
    *len = 0;
    return kRuneError;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *len = 1;
    return c0;
  }
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes from F5 up only values past U+10FFFF, so
  // the ranges leave them out. A continuation byte (80 to BF) in first place also ends in the
  // error branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    *len = 1;
    return kRuneError;
  }
  // Tested before the loop reads p[1] to p[need], so nothing past the end of the view is read. A
  // cut sequence still reports length 1, and the caller then looks at its remaining bytes one by
  // one.
  if (s.size() < static_cast<size_t>(need) + 1) {
    *len = 1;
    return kRuneError;
  }
  for (int i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      *len = 1;
      return kRuneError;
    }
    // Each continuation byte adds six bits. E4 B8 AD starts with 4, becomes 0x138 and then 0x4E2D.
    r = (r << 6) | (p[i] & 0x3F);
  }
  // The bit patterns alone let some bad values through: E0 9F BF gives 0x7FF, which is below the
  // three-byte minimum 0x800, and F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *len = 1;
    return kRuneError;
  }
  *len = static_cast<size_t>(need) + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the width is chosen, so a bad value takes the three-byte branch and comes out
  // as EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// The number of ASCII bytes at the start of s, looked at eight at a time.
size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    // The mask tests the top bit of all eight bytes at once and is the same in either byte order.
    // On a hit the byte loop below finds the exact place inside the word.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i += AsciiPrefix(s.substr(i));
      continue;
    }
    size_t len;
    if (DecodeRune(s.substr(i), &len) == kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t ascii = AsciiPrefix(s.substr(i));
    i += ascii;
    n += ascii;
    // On an empty rest DecodeRune would report length 0 and the count would still go up, making
    // "abc" four code points.
    if (i >= s.size()) break;
    size_t len;
    DecodeRune(s.substr(i), &len);
    i += len;
    ++n;
  }
  return n;
}

size_t RuneOffset(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    // The view is capped at n bytes, so the ASCII run cannot exceed n and the unsigned subtraction
    // cannot wrap.
    const size_t ascii = AsciiPrefix(s.substr(i, n));
    i += ascii;
    n -= ascii;
    if (n == 0 || i >= s.size()) break;
    size_t len;
    DecodeRune(s.substr(i), &len);
    i += len;
    --n;
  }
  return i;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);  // never more runes than bytes
  return std::string(s.substr(0, RuneOffset(s, n)));
}

std::string_view CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Back to the start of the sequence the cut falls into, at most three
  // continuation bytes; keep it when it ends right at the cut.
  size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // The byte after the cut starts a sequence or the cut is at 0, so nothing is split.
  if (start == n) return s.substr(0, n);
  size_t len = 0;
  DecodeRune(s.substr(start), &len);
  // With "a" and E4 B8 AD cut at 3, start goes back to 1; 1 + 3 is past the cut, so only "a" is
  // left. Stray continuation bytes decode with length 1, end before the cut, and are kept.
  return s.substr(0, start + len > n ? start : n);
}

std::string ToValid(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    if (r == kRuneError && len == 1) {
      // Only the first bad byte of a run writes the replacement. ED A0 80 is three bad bytes but
      // gives one replacement, and an empty replacement simply drops the run.
      if (!in_bad) out.append(replacement);
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  // The blank has the category U_SPACE_SEPARATOR, which the switch turns down, so it must be let
  // through first. U+00A0 has the same category and is not printable.
  if (r == ' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {

// The text with the letters `first` to `first` + 25 moved to `to` onwards.
std::string ShiftAsciiLetters(std::string_view s, char first, char to) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside the letter range whether char is signed or not, so
    // they pass through unchanged.
    if (c >= first && c <= first + 25) c = static_cast<char>(c - first + to);
  }
  return out;
}

}  // namespace

std::string AsciiLower(std::string_view s) { return ShiftAsciiLetters(s, 'A', 'a'); }
std::string AsciiUpper(std::string_view s) { return ShiftAsciiLetters(s, 'a', 'A'); }

// The result is a view into s and is valid only as long as the bytes behind s are.
std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s.substr(start), &len);
    if (!(r != kRuneError || len != 1) || !IsSpace(r)) break;
    start += len;
  }
  // Trailing: step back to the start of each sequence.
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t r = DecodeRune(s.substr(b, end - b), &len);
    // The bytes stepped over must form exactly one sequence. In "x" C2 A0 A0 the step back covers
    // three bytes but only two decode, so trimming stops and all of them stay.
    if (len != end - b || !IsSpace(r)) {
      // Maybe the last byte alone is a (non-space) invalid byte.
      break;
    }
    end = b;
  }
  return s.substr(start, end - start);
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Set while white space is waiting to be written. The blank goes out only before the next other
  // character and only if out has text, so neither end gets one: "  a \t b " becomes "a b".
  bool blank = false;
  for (size_t i = 0; i < s.size();) {
    // ASCII first: most text is, and most of it is not space.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r')) {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t r = DecodeRune(s.substr(i), &len);
    if ((r != kRuneError || len != 1) && IsSpace(r)) {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

void EraseAll(std::string& text, std::string_view what) {
  // An empty string is found at every position and erasing it removes nothing, so the loop below
  // would not end.
  if (what.empty()) return;
  // The search goes on from the place of the erasure, not from the start, so a match formed across
  // the join is left alone.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

namespace {

// `s` with every code point mapped by `map` (ASCII by `ascii`), invalid
// bytes kept as they are.
template <typename Ascii, typename Map>
std::string MapRunes(std::string_view s, Ascii ascii, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += ascii(c);
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t r = DecodeRune(s.substr(i), &len);
    // The raw byte is copied, since AppendRune would turn it into three bytes of U+FFFD. The
    // length test lets a properly encoded U+FFFD go through map.
    if (r == kRuneError && len == 1) {
      out += s[i];
    } else {
      AppendRune(out, map(r));
    }
    i += len;
  }
  return out;
}

// ASCII lower case: what u_tolower and u_foldCase give for it.
char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

// No context is looked at, so a capital sigma at the end of a word becomes the ordinary small
// sigma. The byte length can change: "İ" takes two bytes, its result "i" one.
std::string ToLower(std::string_view s) {
  return MapRunes(s, AsciiToLower,
                  [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string FoldCase(std::string_view s) {
  return MapRunes(s, AsciiToLower, [](char32_t r) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
  });
}

bool IsLetterOrDigit(char32_t r) {
  // Setting bit 0x20 turns capitals into small letters, so one range covers both. The neighbours
  // stay out: '@' becomes 0x60 and '[' becomes 0x7B.
  if (r < 0x80) return ((r | 0x20) >= 'a' && (r | 0x20) <= 'z') || (r >= '0' && r <= '9');
  return u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return u_isalpha(static_cast<UChar32>(r));
}
bool IsPunct(char32_t r) { return u_ispunct(static_cast<UChar32>(r)) != 0; }

}  // namespace qel::utf8
