/*
 * Checks the excerpt function through real full-text queries on a database in a temporary
 * directory. Excerpt stores one document, runs the named function on it and returns the text.
 * Short texts are compared with FTS5's own snippet(), long ones with excerpts written out by hand.
 */
#include "models/fts_snippet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "models/db.h"
#include "models/fts_tokenizer.h"

namespace qel {
namespace {

class FtsSnippetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::Open(dir_.Sub("qel.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }
  void TearDown() override { db_->Close(); }

  // The excerpt of `fn` for one document holding `text`, matched by `match`.
  std::string Excerpt(const char* fn, const std::string& text, const std::string& match, int tokens = 32) {
    (void)db_->Exec("DELETE FROM documents_fts");
    // The title is always 't', so the query "t" finds the row while the content, column 1, has no
    // hit. The fixed rowid relies on the DELETE above.
    EXPECT_TRUE(db_->Exec("INSERT INTO documents_fts(rowid, title, content, tags) VALUES(1, 't', ?, '')", {text}).ok());
    std::string out = "(no row)";
    Error err = db_->Query(std::string("SELECT ") + fn + "(documents_fts, 1, '<mark>', '</mark>', '...', ?) " +
                               "FROM documents_fts WHERE documents_fts MATCH ?",
                           {tokens, match}, [&](const DbRow& row) {
                             // Runs only when the query matches; otherwise out keeps "(no row)",
                             // which the caller can tell from an excerpt.
                             out = row.Text(0);
                             return Error();
                           });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }

  ScopedTempDir dir_;
  std::shared_ptr<Database> db_;
};

// Half-open: Words(3, 5) is "w3 w4". In a text that starts with Words(0, n), each number is also
// the word's token position.
std::string Words(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += (i > from ? " w" : "w") + std::to_string(i);
  return out;
}

TEST_F(FtsSnippetTest, ShortTextsReadAsFts5SnippetReadsThem) {
  // A text no longer than the window is shown whole by both.
  const std::pair<std::string, std::string> cases[] = {
      {"The quick brown fox, again a fox.", "\"fox\""},
      {"  leading blanks and trailing punctuation!!", "\"leading\" OR \"punctuation\""},
      {"phrase inside: quick brown fox jumps", "\"brown fox\""},
      {"overlapping: a b c d", "\"a b c\" OR \"b c d\""},
      {"no hit in this column at all", "\"t\""},
      {"Crème brûlée for two", "\"creme\""},
      {"我们的数据库很大，数据库也很快", FtsQueryPhrase("数据库").c_str()},
      {"C盘满了，API配置在C盘", FtsQueryPhrase("C盘").c_str()},
      {"据库在中间：数据库", FtsQueryPhrase("据库").c_str()},
  };
  for (const auto& [text, match] : cases) {
    SCOPED_TRACE(text);
    const std::string ours = Excerpt("qel_snippet", text, match);
    // Without this, two queries that both found nothing would compare equal.
    EXPECT_NE(ours, "(no row)");
    EXPECT_EQ(ours, Excerpt("snippet", text, match));
  }
}

TEST_F(FtsSnippetTest, LongTextsShowTheWindowAroundTheBestHits) {
  struct Case {
    const char* name;
    std::string text;
    std::string match;
    std::string want;
  };
  // "target" stands in for w100, so it sits at position 100 and the numbers after it still match
  // their positions.
  const std::string long_text = Words(0, 100) + " target " + Words(101, 200);
  // All windows are 32 tokens. The hit at 100 shows 84 to 115; in the text of 101 tokens the start
  // is pulled back to 69. With alpha at 120 and beta at 121 the start is 120 - 31 / 2 = 105. In
  // the Han case 前言 takes positions 0 and 1, so w0 is at 2 and the text has 45 tokens; the start
  // is 45 - 32 = 13, which is w11.
  const Case cases[] = {
      {"centred on a hit deep in the text", long_text, "\"target\"",
       "..." + Words(84, 100) + " <mark>target</mark> " + Words(101, 116) + "..."},
      {"a hit near the start keeps the start", "target " + Words(1, 200), "\"target\"",
       "<mark>target</mark> " + Words(1, 32) + "..."},
      {"a hit near the end shows the end, trailing text too", Words(0, 100) + " target.", "\"target\"",
       "..." + Words(69, 100) + " <mark>target</mark>."},
      {"two distinct phrases beat two hits of one",
       "alpha " + Words(1, 60) + " alpha " + Words(61, 120) + " alpha beta " + Words(122, 200), "\"alpha\" OR \"beta\"",
       "..." + Words(105, 120) + " <mark>alpha</mark> <mark>beta</mark> " + Words(122, 137) + "..."},
      {"no hit gives the first tokens", Words(0, 100), "\"t\"", Words(0, 32) + "..."},
      {"the end of a Han run", "前言，" + Words(0, 40) + " 数据库", FtsQueryPhrase("数据库"),
       "..." + Words(11, 40) + " <mark>数据库</mark>"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the loop shares one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt("qel_snippet", c.text, c.match), c.want);
  }
}

}  // namespace
}  // namespace qel
