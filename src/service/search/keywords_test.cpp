#include "service/search/keywords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

using std::chrono::minutes;
using Strings = std::vector<std::string>;

const Segmenter& Seg() {
  static std::shared_ptr<const Segmenter> seg = LoadKeywordSegmenter();
  return *seg;
}

TEST(KeywordsTest, ExtractKeywords) {
  struct Case {
    const char* name;
    std::string query;
    Strings want;
  };
  const Case cases[] = {
      {"month first, then the words in search mode",
       "2024年3月的数据库笔记",
       {"2024-03", "2024", "数据", "据库", "数据库", "笔记"}},
      {"blanks around 年 and 月", "2024 年 3 月  汇总", {"2024-03", "2024", "汇总"}},
      {"no range test on the month", "2024年13月", {"2024-13", "2024", "13"}},
      {"two-digit month, several dates", "2023年12月和2024年1月", {"2023-12", "2024-01", "2023", "12", "2024"}},
      {"not a date: three month digits", "2024年123月", {"2024", "123"}},
      {"one character, punctuation and stop words give nothing", "我们的？！。。什么", {}},
      {"a two-letter abbreviation is a term, one letter is not", "AI 与 C", {"AI"}},
      {"the same word twice gives one term; case counts", "Redis redis Redis", {"Redis", "redis"}},
      {"English stop words", "the state of the art", {"state", "art"}},
      {"empty", "", {}},
      // Names written with punctuation are terms as written, among the
      // segmenter's words in query order.
      {"names with punctuation", "学习C++和C#，.NET 与 node.js 教程",
       {"学习", "C++", "C#", ".NET", "node.js", "教程"}},
      {"a dotted name and a word before it", "ASP.NET Core", {"ASP.NET", "Core"}},
      {"not names: a sum, a lone plus, a sentence end", "a+b x.y. C+ end.", {"x.y", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractKeywordsWith(Seg(), c.query), c.want);
  }
}

TEST(KeywordsTest, TwelveTermsAtMostUnlessDatesAreMore) {
  std::string words;
  for (const char* w : {"数据库", "服务器", "浏览器", "编辑器", "操作系统", "网络", "安全", "算法", "模型", "笔记",
                        "文档", "图片", "视频", "音乐"}) {
    words += w;
    words += " ";
  }
  Strings got = ExtractKeywordsWith(Seg(), words);
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front(), "数据");

  std::string dates;
  for (int m = 1; m <= 15; ++m) dates += std::to_string(2000 + m) + "年" + std::to_string(m % 12 + 1) + "月 ";
  got = ExtractKeywordsWith(Seg(), dates + words);
  ASSERT_EQ(got.size(), 16u);  // all 15 dates, then one word term
  EXPECT_EQ(got[0], "2001-02");
  EXPECT_EQ(got[14], "2015-04");
}

TEST(KeywordsTest, HasLetterOrDigit) {
  EXPECT_TRUE(hasLetterOrDigit("数据"));
  EXPECT_TRUE(hasLetterOrDigit("--a"));
  EXPECT_TRUE(hasLetterOrDigit("٣"));  // Arabic-Indic digit three
  EXPECT_FALSE(hasLetterOrDigit("？！…"));
  EXPECT_FALSE(hasLetterOrDigit("Ⅳ"));  // a letter-like number, not a decimal digit
  EXPECT_FALSE(hasLetterOrDigit(std::string("\xff\xfe")));
  EXPECT_FALSE(hasLetterOrDigit(""));
}

// A cache on a fake clock whose timer only records what was armed.
struct FakeCache {
  std::chrono::steady_clock::time_point now{};
  int arms = 0;
  std::atomic<int> loads{0};
  std::function<void()> fire;
  KeywordSegCache cache{[this] { return now; },
                        [this](std::chrono::milliseconds delay, std::function<void()> f) {
                          EXPECT_EQ(delay, kKeywordSegIdle);
                          ++arms;
                          fire = std::move(f);
                        },
                        [this] {
                          ++loads;
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          return std::make_shared<const Segmenter>();
                        }};
};

TEST(KeywordsTest, SegmenterIsUnloadedAfterTenIdleMinutes) {
  FakeCache f;
  EXPECT_FALSE(f.cache.Loaded());
  std::shared_ptr<const Segmenter> first = f.cache.Get();
  EXPECT_EQ(f.loads, 1);
  EXPECT_EQ(f.arms, 1);

  f.now += minutes(9);
  EXPECT_EQ(f.cache.Get(), first);  // 9 minutes later: still loaded, timer pushed back
  EXPECT_EQ(f.arms, 2);
  f.now += minutes(1);
  f.fire();  // only 1 minute since the last use
  EXPECT_TRUE(f.cache.Loaded());

  f.now += minutes(9);
  f.fire();  // 10 minutes idle
  EXPECT_FALSE(f.cache.Loaded());
  EXPECT_NE(first, nullptr);  // a segmenter in use stays valid for its user
  f.fire();                   // nothing left to drop
  EXPECT_FALSE(f.cache.Loaded());

  EXPECT_NE(f.cache.Get(), nullptr);
  EXPECT_EQ(f.loads, 2);
}

TEST(KeywordsTest, ABurstOfUsesArmsTheIdleTimerOnce) {
  FakeCache f;
  const auto start = f.now;
  for (int i = 0; i < 50; ++i) {  // a search a keystroke for half a second
    EXPECT_NE(f.cache.Get(), nullptr);
    f.now += std::chrono::milliseconds(10);
  }
  EXPECT_EQ(f.arms, 1);
  // The timer fires ten minutes after it was armed, a little less after
  // the last use: the segmenter goes all the same.
  f.now = start + kKeywordSegIdle;
  f.fire();
  EXPECT_FALSE(f.cache.Loaded());
  // A use after the slack arms the timer again.
  EXPECT_NE(f.cache.Get(), nullptr);
  f.now += kKeywordSegRearmSlack;
  EXPECT_NE(f.cache.Get(), nullptr);
  EXPECT_EQ(f.arms, 3);
}

TEST(KeywordsTest, ConcurrentFirstCallersShareOneLoad) {
  FakeCache f;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const Segmenter>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = f.cache.Get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.loads, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(KeywordsTest, ProcessSegmenterLoadsOnFirstUse) {
  Strings got = ExtractKeywords("数据库");
  EXPECT_EQ(got, (Strings{"数据", "据库", "数据库"}));
  EXPECT_TRUE(ProcessKeywordSegCache().Loaded());
  ProcessKeywordSegCache().UnloadIdle();  // just used: stays
  EXPECT_TRUE(ProcessKeywordSegCache().Loaded());
  EXPECT_EQ(keywordSeg(), keywordSeg());
}

}  // namespace
}  // namespace qel
