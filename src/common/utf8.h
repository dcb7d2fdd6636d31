// UTF-8 helpers: decoding, cutting by code points, trimming of Unicode
// white space and replacement of invalid sequences; a few ASCII byte tools.
#ifndef QEL_COMMON_UTF8_H_
#define QEL_COMMON_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first code point of s. On an invalid or truncated sequence
// returns kRuneError with *len = 1; on an empty input kRuneError with *len = 0.
char32_t DecodeRune(std::string_view s, size_t* len);

// Appends the UTF-8 form of r (surrogates and values past U+10FFFF append
// U+FFFD).
void AppendRune(std::string& out, char32_t r);

bool Valid(std::string_view s);

// Number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// The byte offset just past the first n code points of s (s.size() when
// it has fewer; an invalid byte counts as one code point).
size_t RuneOffset(std::string_view s, size_t n);

// The first n code points of s (never splits a sequence).
std::string TruncateRunes(std::string_view s, size_t n);

// The longest prefix of s of at most n bytes that does not end inside a
// UTF-8 sequence (a cut sequence is left out whole; invalid bytes count as
// sequences of one byte).
std::string_view CutBytes(std::string_view s, size_t n);

// Every invalid byte sequence replaced by `replacement` (runs of invalid
// bytes are replaced once).
std::string ToValid(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// Unicode white space: \t \n \v \f \r, the blank, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space: not
// controls, format characters, surrogates, private use, unassigned code
// points or other separators.
bool IsPrint(char32_t r);

// A Han ideograph: the CJK Unified Ideographs with their extensions and
// the compatibility ideographs.
constexpr bool IsHan(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0x20000 && r <= 0x323AF);
}

// A Unicode letter (general category L) or decimal digit (Nd).
bool IsLetterOrDigit(char32_t r);
// A Unicode letter (general category L).
bool IsLetter(char32_t r);

// Unicode punctuation (general category P).
bool IsPunct(char32_t r);

// `s` without the white space (IsSpace) at either end.
std::string_view TrimSpace(std::string_view s);

// Every run of white space (IsSpace) as one blank, none at either end.
std::string CollapseSpace(std::string_view s);

// Erases every occurrence of `what` from `text`, left to right; an empty
// `what` erases nothing.
void EraseAll(std::string& text, std::string_view what);

// Unicode lower case, code point by code point (ICU's simple mapping);
// invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// Unicode simple case folding, code point by code point (ICU's default
// folding): two names that fold alike are one name to a file system that
// ignores letter case ("Straße"/"STRASSE" stay apart, "ΣΑΣ"/"σας" do not).
// Invalid bytes are kept as they are.
std::string FoldCase(std::string_view s);
// The text with "A" to "Z" lower-cased; every other byte as it is.
std::string AsciiLower(std::string_view s);
// The text with "a" to "z" upper-cased; every other byte as it is.
std::string AsciiUpper(std::string_view s);

// The value of an ASCII hexadecimal digit (either case), -1 for any other
// byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qel::utf8

#endif  // QEL_COMMON_UTF8_H_
