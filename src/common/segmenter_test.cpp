#include "common/segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace qel
