/*
 * Checks the radical folding one code point at a time and over UTF-8 text. A table fixes chosen
 * pairs and code points that must stay, then a sweep over the whole radical range compares each
 * fold with ICU's NFKC as an independent witness. The last test covers text around the radicals,
 * including broken UTF-8.
 */
#include "common/cjk_radicals.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

namespace qel {
namespace {

// Returns a string because NFKC may turn one code point into several.
std::u32string Nfkc(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
  icu::UnicodeString out = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(r)), err);
  std::u32string s;
  // ICU strings are UTF-16, so the index moves by code point and a surrogate pair is read once.
  for (int32_t i = 0; i < out.length(); i = out.moveIndex32(i, 1)) s.push_back(static_cast<char32_t>(out.char32At(i)));
  return s;
}

TEST(CjkRadicalsTest, RadicalsFoldToTheirIdeographs) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {0x2F00, 0x4E00},   // 一
      {0x2F08, 0x4EBA},   // 人
      {0x2F0A, 0x5165},   // 入
      {0x2F3C, 0x5FC3},   // 心
      {0x2F42, 0x6587},   // 文
      {0x2F64, 0x7528},   // 用
      {0x2FD5, 0x9FA0},   // the last Kangxi radical
      {0x2ED4, 0x95E8},   // 门, simplified gate
      {0x2EA7, 0x725C},   // 牜
      {0x2E87, 0x20628},  // beyond the BMP
      {0x2E9F, 0x6BCD},   // NFKC's own two
      {0x2EF3, 0x9F9F},
      {0x2E80, 0x2E80},  // a stroke form without an ideograph
      {0x2E9A, 0x2E9A},  // unassigned
      {0x2FD6, 0x2FD6},  // past the radicals
      {0x6587, 0x6587},
      {'A', 'A'},
  };
  for (const Case& c : cases) EXPECT_EQ(RadicalIdeograph(c.in), c.want) << std::hex << static_cast<uint32_t>(c.in);
}

TEST(CjkRadicalsTest, EveryFoldIsAnIdeographAndAgreesWithNfkc) {
  for (char32_t r = 0x2E80; r <= 0x2FDF; ++r) {
    const char32_t to = RadicalIdeograph(r);
    if (to == r) continue;
    EXPECT_TRUE(u_hasBinaryProperty(static_cast<UChar32>(to), UCHAR_UNIFIED_IDEOGRAPH)) << std::hex << uint32_t(r);
    const std::u32string n = Nfkc(r);
    // Where NFKC leaves the radical alone it says nothing about the fold, so only a changed form
    // is compared.
    if (n != std::u32string(1, r)) {
      EXPECT_EQ(n, std::u32string(1, to)) << std::hex << uint32_t(r);
    }
  }
  // Every Kangxi radical folds.
  for (char32_t r = 0x2F00; r <= 0x2FD5; ++r) EXPECT_NE(RadicalIdeograph(r), r) << std::hex << uint32_t(r);
}

TEST(CjkRadicalsTest, FoldsTextAndKeepsTheRest) {
  // The ligature U+FB01 must survive, which full NFKC would split into "fi"; U+2E87 grows from
  // three bytes to four.
  EXPECT_EQ(FoldCjkRadicals("中\u2F42标题\u2F08 \u2ED4 fi\uFB01 \u2E87"), "中文标题人 门 fi\uFB01 \U00020628");
  // The text ends in E2 BD, the first two bytes of a Kangxi radical's encoding, which must neither
  // fold nor be dropped.
  EXPECT_EQ(FoldCjkRadicals(std::string("a\xFF\u2F42\xE2\xBD", 7)), std::string("a\xFF\u6587\xE2\xBD", 7));
  EXPECT_EQ(FoldCjkRadicals(""), "");
}

}  // namespace
}  // namespace qel
