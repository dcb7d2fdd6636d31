#include "common/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qel::utf8 {
namespace {

TEST(Utf8Decode, ValidAndInvalidSequences) {
  struct Case {
    const char* bytes;
    char32_t rune;
    size_t len;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC2\xA9", 0xA9, 2},
      {"\xE4\xB8\xADxyz", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // an encoded U+FFFD is valid
      {"\xED\x9F\xBF", 0xD7FF, 3},  // just below the surrogates
      // Invalid: each gives U+FFFD with length 1.
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xC2", kRuneError, 1},              // cut short
      {"\xE4\xB8", kRuneError, 1},          // cut short
      {"\xE4\x41\x41", kRuneError, 1},      // bad continuation
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x9F\xBF", kRuneError, 1},      // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},  // overlong 4-byte
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", kRuneError, 1},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    size_t len = 99;
    EXPECT_EQ(DecodeRune(c.bytes, &len), c.rune) << testing::PrintToString(c.bytes);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(Valid("a\xC2\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"));
  EXPECT_FALSE(Valid("abc\xE4\xB8"));
  EXPECT_FALSE(Valid("\xED\xA0\x80"));
  EXPECT_EQ(RuneCount("a\xE4\xB8\xAD\xFF\xFE"), 4u);  // each invalid byte counts
}

TEST(Utf8Append, BoundariesRoundTripAndBadRunesBecomeFFFD) {
  for (char32_t r : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendRune(s, r);
    size_t len = 0;
    EXPECT_EQ(DecodeRune(s, &len), r);
    EXPECT_EQ(len, s.size());
  }
  for (char32_t r : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(Utf8Truncate, NeverSplitsASequence) {
  const std::string s =
      "a\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF"
      "b";  // a 中 😀 <bad> b
  const size_t ends[] = {0, 1, 4, 8, 9, 10, 10};
  for (size_t n = 0; n < std::size(ends); ++n) {
    EXPECT_EQ(TruncateRunes(s, n), s.substr(0, ends[n])) << n;
  }
  // A cut-short sequence at the end is passed through byte by byte.
  EXPECT_EQ(TruncateRunes("x\xE4\xB8", 2), "x\xE4");
  EXPECT_EQ(TruncateRunes("", 3), "");
}

TEST(Utf8ToValid, EachRunReplacedOnce) {
  struct Case {
    const char* in;
    const char* replacement;
    const char* want;
  } cases[] = {
      {"abc", "?", "abc"},
      {"a\xFF"
       "b",
       "?", "a?b"},
      {"a\xFF\xFE\xFD"
       "b",
       "?", "a?b"},
      {"\xFF\xE4\xB8\xAD\xFF", "?", "?\xE4\xB8\xAD?"},
      {"\xE4\xB8", "?", "?"},          // a cut sequence is one run
      {"\xED\xA0\x80z", "?", "?z"},    // a surrogate is three bad bytes
      {"\xC0\x80\xC0\x80", "?", "?"},  // overlong forms
      {"\xEF\xBF\xBD", "?", "\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValid(c.in, c.replacement), c.want) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(ToValid("a\x80"), "a\xEF\xBF\xBD");
}

TEST(Utf8EraseAll, EveryOccurrenceOnce) {
  struct Case {
    const char* text;
    const char* what;
    const char* want;
  } cases[] = {
      {"a<mark>b</mark>c<mark>d", "<mark>", "ab</mark>cd"},
      {"xxxxx", "xx", "x"},
      {"<ma<mark>rk>", "<mark>", "<mark>"},  // what the erasure joins stays
      {"中文中", "中", "文"},
      {"abc", "", "abc"},
      {"", "a", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EraseAll(text, c.what);
    EXPECT_EQ(text, c.want) << c.text << " - " << c.what;
  }
}

TEST(Utf8TrimSpace, AsGoStringsTrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  \t hello world \r\n", "hello world"},
      {"\u00a0x\u00a0", "x"},
      {"\u3000中文\u3000", "中文"},
      {"\u2028x\u2029", "x"},
      {"\u2000\u200a\u205f x \u202f\u1680", "x"},
      {"\xC2\x85x\xC2\x85", "x"},  // U+0085 NEL
      {"\u00a0", ""},
      {"a \u00a0 b", "a \u00a0 b"},
      // Not white space.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\u180ex", "\u180ex"},
      // Invalid bytes stay, and stop the trimming.
      {" \xFF ", "\xFF"},
      {"\xFF \xFF", "\xFF \xFF"},
      {" \xC2", "\xC2"},  // a cut NBSP
      {" \xA0", "\xA0"},  // a lone continuation byte
      {"x\xC2\xA0\xA0", "x\xC2\xA0\xA0"},
      {"\xE3\x80\x80\x80 ", "\x80"},  // U+3000, then a stray byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace qel::utf8

namespace qel::utf8 {
namespace {

TEST(Utf8ToLower, AsciiAndUnicodeAndBadBytes) {
  EXPECT_EQ(ToLower("AbC-Z@[`{ 09"), "abc-z@[`{ 09");
  EXPECT_EQ(ToLower("ÄÖÜ ΣΑΣ İ Ⅻ"), "äöü σασ i ⅻ");
  EXPECT_EQ(ToLower("A\xFF\xC3Z"), "a\xFF\xC3z");  // invalid bytes kept as they are
}

// Folding: names that a case-blind file system takes for one fold alike.
TEST(Utf8FoldCase, FoldsWhatCaseBlindSystemsJoin) {
  EXPECT_EQ(FoldCase("Weekly Review.md"), FoldCase("weekly REVIEW.md"));
  EXPECT_EQ(FoldCase("ΣΑΣ"), FoldCase("σας"));  // final sigma folds with sigma; ToLower keeps them apart
  EXPECT_NE(ToLower("σας"), ToLower("ΣΑΣ"));
  EXPECT_EQ(FoldCase("ÄÖÜ"), "äöü");
  EXPECT_NE(FoldCase("Straße"), FoldCase("STRASSE"));  // simple folding: one code point each
  EXPECT_EQ(FoldCase("周报"), "周报");
  EXPECT_EQ(FoldCase("A\xFF\xC3Z"), "a\xFF\xC3z");
}

bool IsLetterOf(const char* s) {
  size_t len = 0;
  return IsLetter(DecodeRune(s, &len));
}

TEST(Utf8IsLetter, GeneralCategoryL) {
  for (const char* yes : {"a", "Z", "中", "é", "ß", "ー"}) EXPECT_TRUE(IsLetterOf(yes)) << yes;
  for (const char* no : {"1", "-", " ", "٣", "。", "😀"}) EXPECT_FALSE(IsLetterOf(no)) << no;
}

TEST(Utf8CutBytes, NeverEndsInsideASequence) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\u4e2d", 1, "a"},
      {"a\u4e2d", 2, "a"},  // inside the three bytes of U+4E2D
      {"a\u4e2d", 3, "a"},
      {"a\u4e2d", 4, "a\u4e2d"},
      {"\u4e2d\u6587", 3, "\u4e2d"},
      {"\U0001F600x", 3, ""},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // stray bytes are sequences of one
      {"\xE4\xB8x", 2, "\xE4\xB8"},          // a sequence cut in the input stays as it was
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutBytes(c.in, c.n), c.want) << testing::PrintToString(c.in) << " " << c.n;
  }
}

}  // namespace
}  // namespace qel::utf8
