#include "common/segmenter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/segdict_format.h"

namespace qel {
namespace {

// The embedded dictionary, loaded once for every test of this file.
const Segmenter& Seg() {
  static const Segmenter* seg = [] {
    auto* s = new Segmenter;
    Error err = s->LoadDictionary(EmbeddedSegDict());
    EXPECT_TRUE(err.ok()) << err.message();
    err = s->LoadStopWords(EmbeddedStopWords());
    EXPECT_TRUE(err.ok()) << err.message();
    return s;
  }();
  return *seg;
}

std::vector<std::string> Strings(const std::vector<std::string_view>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

TEST(SegmenterTest, EmbeddedDataLoads) {
  EXPECT_GT(Seg().WordCount(), 300000u);
  EXPECT_GT(Seg().StopWordCount(), 100u);
  EXPECT_TRUE(Seg().HasWord("数据库"));
  EXPECT_TRUE(Seg().HasWord("AT&T"));
  EXPECT_FALSE(Seg().HasWord("杭研"));
  EXPECT_TRUE(Seg().IsStopWord("我们"));
  EXPECT_FALSE(Seg().IsStopWord("数据库"));
}

TEST(SegmenterTest, Cuts) {
  struct Case {
    const char* name;
    std::string text;
    bool search;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"dictionary words", "我来到北京清华大学", false, {"我", "来到", "北京", "清华大学"}},
      {"search mode adds the 2- and 3-character words before the word",
       "我来到北京清华大学",
       true,
       {"我", "来到", "北京", "清华", "华大", "大学", "清华大学"}},
      {"the model joins a run missing from the dictionary",
       "他来到了网易杭研大厦",
       false,
       {"他", "来到", "了", "网易", "杭研", "大厦"}},
      {"Latin runs stay whole, case kept", "API配置和Python脚本", false, {"API", "配置", "和", "Python", "脚本"}},
      {"numbers with a decimal point and percent", "增长3.5%左右", false, {"增长", "3.5%", "左右"}},
      {"blanks and punctuation come out alone", "你好, world!", false, {"你好", ",", " ", "world", "!"}},
      {"accented letters are letters", "un café noir", false, {"un", " ", "café", " ", "noir"}},
      {"a dictionary word with a Latin letter", "B超检查", false, {"B超", "检查"}},
      {"invalid UTF-8 comes out a byte at a time", std::string("数据\xff库"), false, {"数据", "\xff", "库"}},
      {"empty", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.search ? Seg().CutForSearch(c.text, true) : Seg().Cut(c.text, true);
    EXPECT_EQ(Strings(got), c.want);
    // The pieces are views into the text, in order and without gaps.
    std::string joined;
    for (std::string_view w : Seg().Cut(c.text, true)) joined.append(w);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(SegmenterTest, WithoutTheModelUnknownRunsStaySingle) {
  EXPECT_EQ(Strings(Seg().Cut("网易杭研大厦", false)), (std::vector<std::string>{"网易", "杭", "研", "大厦"}));
}

TEST(SegmenterTest, BrokenDataIsRefusedAndNothingIsLost) {
  Segmenter seg;
  for (std::string blob : {std::string(), std::string("short"), std::string(8, '\xff') + "x",
                           std::string("\x10\0\0\0\0\0\0\0garbage", 15)}) {
    EXPECT_FALSE(seg.LoadDictionary(blob).ok());
  }
  // A bad blob leaves a usable segmenter: each character alone.
  EXPECT_EQ(Strings(seg.Cut("数据库 ok", true)), (std::vector<std::string>{"数", "据", "库", " ", "ok"}));
  EXPECT_FALSE(seg.LoadStopWords("# only a comment\n\n").ok());
  EXPECT_TRUE(seg.LoadStopWords(" 的 \n我们\r\n").ok());
  EXPECT_TRUE(seg.IsStopWord("的"));
  EXPECT_TRUE(seg.IsStopWord("我们"));
}

// A dictionary of our own, packed as the build packs the embedded one: words
// off the Basic Multilingual Plane, prefixes that are no words and words
// that are not UTF-8 at all, read in place or from a copy when the blob
// lies at an address its tables cannot be read from.
TEST(SegmenterTest, APackedDictionaryIsReadAsItWasPacked) {
  segdict::Model model{};
  for (double& p : model.start) p = -1;
  for (auto& row : model.trans) {
    for (double& p : row) p = -1;
  }
  const std::map<std::string, long long> words = {
      {"数据", 100},   {"数据库", 50},         {"库", 10},    {"\U00020000\U00020001", 30}, {"系统", 40},
      {"数据库系", 0}, {"数据库系统管理", 20}, {"ab\xff", 5},
  };
  const std::string blob = segdict::Pack(words, model);
  std::string shifted(blob.size() + 1, '\0');
  std::memcpy(shifted.data() + 1, blob.data(), blob.size());
  for (std::string_view at : {std::string_view(blob), std::string_view(shifted).substr(1)}) {
    Segmenter seg;
    ASSERT_TRUE(seg.LoadDictionary(at).ok());
    EXPECT_EQ(seg.WordCount(), 6u);
    EXPECT_TRUE(seg.HasWord("数据库"));
    EXPECT_TRUE(seg.HasWord("库"));
    EXPECT_TRUE(seg.HasWord("\U00020000\U00020001"));
    EXPECT_TRUE(seg.HasWord("数据库系统管理"));
    EXPECT_FALSE(seg.HasWord("数据库系"));  // a prefix only
    EXPECT_FALSE(seg.HasWord("数"));
    EXPECT_FALSE(seg.HasWord("\U00020000"));
    EXPECT_FALSE(seg.HasWord("ab\xff"));
    EXPECT_FALSE(seg.HasWord(""));
    EXPECT_EQ(Strings(seg.Cut("\U00020000\U00020001数据库系统", false)),
              (std::vector<std::string>{"\U00020000\U00020001", "数据库", "系统"}));
    EXPECT_EQ(Strings(seg.Cut("数据库系统管理", false)), (std::vector<std::string>{"数据库系统管理"}));
    EXPECT_EQ(Strings(seg.CutForSearch("数据库系统管理", false)),
              (std::vector<std::string>{"数据", "系统", "数据库", "数据库系统管理"}));
  }

  // A blob cut short, or whose header puts a table outside it, is refused.
  Segmenter seg;
  EXPECT_FALSE(seg.LoadDictionary(std::string_view(blob).substr(0, blob.size() - 1)).ok());
  std::string bad = blob;
  const uint64_t past = bad.size();
  std::memcpy(bad.data() + offsetof(segdict::Header, slots_off), &past, sizeof past);
  EXPECT_FALSE(seg.LoadDictionary(bad).ok());
}

}  // namespace
}  // namespace qel
