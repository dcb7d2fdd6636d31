/*
 * Runs the tokenizer through real full-text tables and checks what queries find. The fixture's
 * Index writes each text as one row and keeps a copy; Match sends a term through FtsQueryPhrase
 * and collects the matching rowids. Expected ids come from Containing, a plain substring scan over
 * the same texts, from lists written by hand, from a second table on plain unicode61, or from
 * folded copies of a corpus. Further tests read the index's tokens directly, check snippets, and
 * open databases whose table was made with another tokenizer setting.
 */
#include "models/fts_tokenizer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/test_support.h"
#include "common/utf8.h"
#include "models/db.h"
#include "models/document.h"
#include "models/fts_test_support.h"
#include "models/model_test_db.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Ids = std::set<int64_t>;

// The table name is joined into the SQL because an identifier can't be a bound parameter; the term
// is bound. A failing query is recorded as a test failure, and the ids gathered so far are still
// returned, so the caller's loop goes on. The set drops row order.
Ids Match(Database& db, std::string_view table, std::string_view term) {
  Ids ids;
  Error err = db.Query("SELECT rowid FROM " + std::string(table) + " WHERE " + std::string(table) + " MATCH ?",
                       {FtsQueryPhrase(term)}, [&](const DbRow& row) {
                         ids.insert(row.Int(0));
                         return Error();
                       });
  EXPECT_TRUE(err.ok()) << err.message();
  return ids;
}

class FtsTokenizerTest : public ::testing::Test {
 protected:
  // Indexes texts as documents 1, 2, ... and returns the id of each.
  void Index(const std::vector<std::string>& texts) {
    // Kept so that Containing scans exactly what was indexed; a second call would replace the list
    // and reuse ids from 1.
    texts_ = texts;
    for (size_t i = 0; i < texts.size(); ++i) {
      // Title and tags stay empty, so a hit can only come from the content. The assertion leaves
      // this helper alone, not the test that called it.
      ASSERT_TRUE(SyncFTS(*db_, i + 1, "", texts[i], "").ok()) << i;
    }
  }
  // A byte search, so case matters and no folding happens. It is exact for Han text because in
  // UTF-8 one character's bytes never match inside another's, and std::string's find looks past
  // NUL bytes. Position i gives id i + 1, as in Index.
  Ids Containing(std::string_view term) const {
    Ids ids;
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (texts_[i].find(term) != std::string::npos) ids.insert(static_cast<int64_t>(i + 1));
    }
    return ids;
  }

  ScopedTempDir dir_;
  TestDatabase db_;
  std::vector<std::string> texts_;
};

TEST_F(FtsTokenizerTest, HanRunsAreIndexedAsPairsAndTheLastCharacter) {
  Index({"API配置, café"});
  // The "instance" form of fts5vocab has one row per token occurrence, with its position. The
  // vocabulary table lives in temp, so the database of the table it reads, main, has to be named.
  ASSERT_TRUE(db_->Exec("CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, documents_fts, instance)").ok());
  std::vector<std::pair<std::string, int64_t>> got;
  Error err = db_->Query("SELECT term, offset FROM temp.v ORDER BY offset, term", {}, [&](const DbRow& row) {
    got.emplace_back(row.Text(0), row.Int(1));
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  // The run 配置 takes two positions, the pair at 1 and 置 alone at 2. The comma takes none, so
  // "cafe", without its accent, follows at 3.
  const std::vector<std::pair<std::string, int64_t>> want = {{"api", 0}, {"配置", 1}, {"置", 2}, {"cafe", 3}};
  EXPECT_EQ(got, want);
}

TEST(FtsQueryPhraseTest, QuotesAndMakesALoneTrailingHanCharacterAPrefix) {
  // The star depends on the very end of the term. "数据 库" gets one because the blank leaves 库 as a
  // run of its own, while "盘 " gets none, since the blank after it already ends the run. "𠀀" takes
  // four bytes in UTF-8, and the lone byte \xff must come through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"数据库", "\"数据库\""},
      {"盘", "\"盘\"*"},
      {"C盘", "\"C盘\"*"},
      {"数据 库", "\"数据 库\"*"},
      {"盘 ", "\"盘 \""},
      {"盘C", "\"盘C\""},
      {"say \"hi", "\"say \"\"hi\""},
      {"", "\"\""},
      {"\xff", "\"\xff\""},
      {"𠀀", "\"𠀀\"*"},
  };
  for (const auto& [term, want] : cases) EXPECT_EQ(FtsQueryPhrase(term), want) << term;
}

// The full-text side finds exactly the documents holding the Han text.
TEST_F(FtsTokenizerTest, HanQueriesFindExactlyTheDocumentsContainingThem) {
  // Texts 3 and 4 hold the characters of 数据库 but with a blank or other text between them, so only
  // 1, 2, 6, 7 and 12 may match it. Text 6 needs its length given, or the string would stop at the
  // first NUL: 3 + 1 + 9 + 1 + 3 = 17 bytes.
  Index({
      "数据库",
      "我们的数据库很大",
      "数据 库",
      "数据，库和据",
      "旧的数据",
      std::string("前\0数据库\0后", 17),
      "数据库数据库",
      "星巴克咖啡，巴克",
      "配置文件在这里",
      "𠀀𠀁𠀂 extension B",
      "日本語のテキスト",
      "大数据库存",
  });
  for (const char* q :
       {"数据库", "数据",     "据库",   "库", "数",   "据",     "前", "后",   "星巴克",     "巴克", "咖",
        "配置",   "配置文件", "文件在", "𠀁", "𠀁𠀂", "日本語", "大", "库存", "数据库很大", "没有"}) {
    SCOPED_TRACE(q);
    // Equal sets rule out both missed documents and false hits. 没有 is in no text, so both sides
    // are empty for it.
    EXPECT_EQ(Match(*db_, "documents_fts", q), Containing(q));
  }
}

// Names written with punctuation are found as written, and by their plain
// words; a query of the written form never finds the plain word alone.
TEST_F(FtsTokenizerTest, NamesWrittenWithPunctuation) {
  // The numbers beside the texts are the rowids used in the cases below.
  Index({
      "C++ templates",          // 1
      "the c language",         // 2
      "C# and F# delegates",    // 3
      "on .NET and ASP.NET",    // 4
      "a fishing net",          // 5
      "Node.js event loop",     // 6
      "a node, js files",       // 7
      "g++ -O2 main.cpp",       // 8
      "a+b and c+d, c++17",     // 9
      "学习C++编程",            // 10
      "readme.md and 3.14",     // 11
  });
  struct Case {
    const char* query;
    Ids want;
  };
  // Text 9 separates the rules: in "c++17" a digit follows the "++", so no "c++" is indexed there.
  // "C++" therefore misses it, while "c" finds it and "c++17" matches as "c" followed by "17".
  // "net" finds text 4 as well as 5, because the plain word shares its position with ".net".
  const Case cases[] = {
      {"C++", {1, 10}},        {"c++ templates", {1}},   {"c", {1, 2, 3, 9, 10}}, {"C#", {3}},
      {"f#", {3}},             {".NET", {4}},            {"asp.net", {4}},        {"net", {4, 5}},
      {"node.js", {6}},        {"node js", {6, 7}},      {"js", {6, 7}},          {"g++", {8}},
      {"main.cpp", {8}},       {".cpp", {8}},            {"a+b", {9}},            {"c++17", {9}},
      {"C++编程", {10}},       {"3.14", {11}},           {".md", {11}},           {"readme md", {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Match(*db_, "documents_fts", c.query), c.want);
  }
  // Excerpts mark the name as written.
  std::vector<std::string> snippets;
  // Column 1 is the content, after the title. Ordering by rowid puts text 1 before text 10, as the
  // expected list does.
  ASSERT_TRUE(db_->Query("SELECT qel_snippet(documents_fts, 1, '<', '>', '...', 8) FROM documents_fts "
                         "WHERE documents_fts MATCH ? ORDER BY rowid",
                         {FtsQueryPhrase("C++")},
                         [&](const DbRow& row) {
                           snippets.push_back(row.Text(0));
                           return Error();
                         })
                  .ok());
  EXPECT_EQ(snippets, (std::vector<std::string>{"<C++> templates", "学习<C++>编程"}));
}

TEST_F(FtsTokenizerTest, MixedScriptsSplitAtTheBoundary) {
  // "APIs配置" is the near miss: its first token is "apis", so the phrase "API配置" must not find it.
  Index({"API配置文件", "api配置", "API 配置", "APIs配置", "C盘满了", "C 盘", "盘C", "D盘", "C盘"});
  struct Case {
    const char* query;
    Ids want;
  };
  // The boundary acts as a blank would: "API 配置" holds the same tokens.
  const Case cases[] = {
      {"API配置", {1, 2, 3}}, {"配置API", {}},         {"C盘", {5, 6, 9}},
      {"盘C", {7}},           {"盘", {5, 6, 7, 8, 9}}, {"api", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Match(*db_, "documents_fts", c.query), c.want);
  }
}

TEST_F(FtsTokenizerTest, EnglishMatchesAsPlainUnicode61) {
  // Besides accents and punctuation, the list holds a NUL byte (3 + 1 + 9 = 13 bytes) and broken
  // UTF-8, which both tokenizers must split alike.
  const std::vector<std::string> texts = {
      "The quick brown fox",
      "Crème brûlée recipe",
      "naïve CAFÉ owners",
      "snake_case and kebab-case",
      "e-mail: someone@example.com",
      "C++ templates, C# delegates",
      "foxes and FOX",
      "O'Reilly's book",
      std::string("nul\0byte text", 13),
      "half\xff-broken \xe4\xb8 utf8",
  };
  Index(texts);
  // The reference table: the same columns, texts and rowids, with SQLite's own tokenizer.
  ASSERT_TRUE(db_->Exec("CREATE VIRTUAL TABLE plain USING fts5(title, content, tags, "
                        "tokenize='unicode61 remove_diacritics 2')")
                  .ok());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO plain(rowid, title, content, tags) VALUES(?, '', ?, '')",
                          {static_cast<int64_t>(i + 1), texts[i]})
                    .ok());
  }
  // These are plain words, without forms such as "C++", which only one of the tables indexes.
  // "templates c" still has to match in both, because "c" keeps its own position beside "c#".
  for (const char* q : {"fox",        "FOX",  "creme",       "brûlée", "naive cafe",  "snake",      "case",
                        "kebab case", "mail", "example com", "c",      "templates c", "reilly",     "s book",
                        "byte",       "nul",  "broken",      "utf8",   "quick brown", "brown quick"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Match(*db_, "documents_fts", q), Match(*db_, "plain", q));
  }
  // Prefix queries pass through as well.
  Ids prefix;
  // Written as raw FTS5 syntax, since FtsQueryPhrase would quote the star and turn it into text.
  // The prefix finds "fox" in text 1 and "foxes" in text 7.
  ASSERT_TRUE(db_->Query("SELECT rowid FROM documents_fts WHERE documents_fts MATCH 'fox*'", {},
                         [&](const DbRow& row) {
                           prefix.insert(row.Int(0));
                           return Error();
                         })
                  .ok());
  EXPECT_EQ(prefix, (Ids{1, 7}));
}

TEST_F(FtsTokenizerTest, SnippetMarksTheHanWordInTheContent) {
  Document doc;
  doc.RelPath = "a.md";
  doc.Title = "笔记";
  Result<uint64_t> id = UpsertDoc(*db_, doc);
  ASSERT_TRUE(id.ok());
  // The rowid is the id UpsertDoc gave. The tag 数据 is only part of the query and must not count as
  // a match for it.
  ASSERT_TRUE(SyncFTS(*db_, *id, "笔记", "我们的数据库很大，数据库也很快", "数据").ok());
  Result<std::vector<FtsHit>> hits = SearchFTS(*db_, "数据库", {}, 20);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  // The query matches through the overlapping pairs 数据 and 据库, yet each occurrence must show as
  // one mark around three characters.
  EXPECT_EQ((*hits)[0].snippet, "我们的<mark>数据库</mark>很大，<mark>数据库</mark>也很快");
  EXPECT_FALSE((*hits)[0].score.has_value());
}

// Tables of the tokenizers before: unicode61, then "qel" without compound
// names (which this tokenizer reads as it did).
TEST(FtsTableTest, ATableOfAnotherTokenizerIsRebuiltFromItsText) {
  // Each setting gets a database file of its own, so neither run sees the other's table.
  for (const char* old_tokenizer : {"unicode61 remove_diacritics 2", "qel remove_diacritics 2"}) {
  SCOPED_TRACE(old_tokenizer);
  ScopedTempDir dir;
  const std::string path = dir.Sub("qel.db");
  {
    // Opened through SQLite directly, so that the table keeps the old declaration; Database::Open
    // comes later and is what the test is about.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // An Error is true when it holds a failure, so false means registered. Registration belongs to
    // one connection and must precede the CREATE, which for "qel" looks the tokenizer up by name.
    ASSERT_FALSE(RegisterFtsTokenizer(raw));
    const std::string sql = std::string("CREATE VIRTUAL TABLE documents_fts USING fts5(title, content, tags, "
                                        "tokenize='") + old_tokenizer + "');"
                            "INSERT INTO documents_fts(rowid, title, content, tags) VALUES"
                            "(7, '标题', '我们的数据库很大', '标签'), (9, 'Two', 'plain words, C++ and c', '');";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  // The first round opens the old table; the second opens the file as the first left it and must
  // find the same state.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = Database::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    std::string sql;
    ASSERT_TRUE((*db)
                    ->Query("SELECT sql FROM sqlite_master WHERE name = 'documents_fts'", {},
                            [&](const DbRow& row) {
                              sql = row.Text(0);
                              return Error();
                            })
                    .ok());
    // sqlite_master keeps the text of the CREATE statement, which shows the tokenizer the table
    // was declared with.
    EXPECT_NE(sql.find("tokenize='qel compounds remove_diacritics 2'"), std::string::npos) << sql;
    int64_t tables = 0;
    ASSERT_TRUE((*db)
                    ->Query("SELECT count(*) FROM sqlite_master WHERE name = 'documents_fts_retokenize'", {},
                            [&](const DbRow& row) {
                              tables = row.Int(0);
                              return Error();
                            })
                    .ok());
    EXPECT_EQ(tables, 0);
    // Rowids 7 and 9 must survive, and the tags column must still be searchable next to the
    // content.
    EXPECT_EQ(Match(**db, "documents_fts", "数据库"), (Ids{7}));
    EXPECT_EQ(Match(**db, "documents_fts", "标签"), (Ids{7}));
    EXPECT_EQ(Match(**db, "documents_fts", "words"), (Ids{9}));
    EXPECT_EQ(Match(**db, "documents_fts", "C++"), (Ids{9}));
    EXPECT_EQ(Match(**db, "documents_fts", "c++ and"), (Ids{9}));
    (*db)->Close();
  }
  }
}

// The Chinese benchmark corpus, when it is at hand: every query's full-text
// documents are those holding the query as a substring.
TEST_F(FtsTokenizerTest, ZhCorpusRecallIsCompleteWithoutFalseHits) {
  const std::string tarball = BenchCorpusFile("corpus-zh-weekly.tar.gz");
  if (tarball.empty()) GTEST_SKIP() << "corpus-zh-weekly.tar.gz not found";
  const std::string out = dir_.Sub("corpus");
  fs::create_directories(out);
  // The single quotes keep a path with blanks as one shell argument.
  ASSERT_EQ(std::system(("tar -xzf '" + tarball + "' -C '" + out + "'").c_str()), 0);
  std::vector<std::string> texts;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Stops here if the archive unpacked to far fewer texts than expected, before the comparisons
  // lose their meaning.
  ASSERT_GT(texts.size(), 400u);
  // One transaction around all the inserts spares a commit for each document.
  ASSERT_TRUE(db_->WithTransaction([&]() -> Error {
                   Index(texts);
                   return Error();
                 })
                  .ok());
  for (const char* q : {"数据库", "星巴克", "开源", "人工智能", "程序员", "浏览器", "的", "周刊", "科技爱好者",
                        "互联网公司", "区块链", "微信", "软件", "发布了", "为什么"}) {
    SCOPED_TRACE(q);
    const Ids want = Containing(q);
    // Two empty sets would be equal and prove nothing, so each query must occur in the corpus.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Match(*db_, "documents_fts", q), want);
  }
  // Mixed queries split at the script boundary, which then acts as a blank
  // or punctuation would: the weekly writes "AI 模型" and "（AI）模型".
  // Compared on the text with ASCII letters folded to lower case, every run
  // of other characters than letters, digits and Han and every script
  // boundary as one blank, and the Latin part starting a word.
  std::vector<std::string> folded;
  // Folded once here, since every query below scans all the texts.
  for (const std::string& t : texts_) folded.push_back(FoldForPhrase(t));
  for (const char* q : {"AI模型", "C语言", "GitHub上", "Python语言", "Chrome浏览器", "API接口"}) {
    SCOPED_TRACE(q);
    Ids want;
    for (size_t i = 0; i < folded.size(); ++i) {
      // The query is folded by the same function as the texts, so both sides have the same form
      // when compared.
      if (HoldsFoldedPhrase(folded[i], FoldForPhrase(q))) want.insert(static_cast<int64_t>(i + 1));
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Match(*db_, "documents_fts", q), want);
  }
}

}  // namespace
}  // namespace qel
