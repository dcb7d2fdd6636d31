/*
 * Checks the weighted substring search against a plain LIKE scan of the same rows, and the
 * three-character index behind it while it is filled, merged and made again. Add stores documents
 * and their index rows; ExpectScansAgree then runs Scan, the search under test, and ScanAll, the
 * reference in SQL, and wants equal ids, scores and order. Since equal results alone would not
 * show whether the index is right, GramRows asks documents_grams directly. FillMark and
 * SegmentsMark read from index_fill how far the background work has come. Each fixture test has
 * its own database in a temporary directory, and Reopen runs the opening steps on the same files
 * again.
 */
#include "models/fts_grams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/test_support.h"
#include "models/db.h"
#include "models/document.h"
#include "models/schema.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Scored = std::vector<std::pair<int64_t, int64_t>>;  // id, score

// The weighted scan as it reads every document: what the substring index
// must not change.
Scored ScanAll(Database& db, const std::vector<std::string>& terms, int limit) {
  // Each term adds one sum of three LIKE tests, each worth 1 or 0 before its weight. For the term
  // "a", a row with "a" in title, tags and content scores 3 + 2 + 1 = 6; a second term's sum is
  // added to that.
  std::string score;
  std::vector<std::string> patterns;
  for (const std::string& t : terms) {
    if (!score.empty()) score += " + ";
    score += "(d.title LIKE ? ESCAPE '\\')*3 + (f.tags LIKE ? ESCAPE '\\')*2 + (f.content LIKE ? ESCAPE '\\')";
    std::string p = "%";
    for (char c : t) {
      // The wildcards are escaped so that they stand for themselves: a_b becomes %a\_b%.
      // Unescaped, the underscore would match any one character, and "a-b" would count as well.
      if (c == '\\' || c == '%' || c == '_') p += '\\';
      p += c;
    }
    patterns.push_back(p + "%");
  }
  std::vector<DbArg> args;
  // The order must follow the placeholders: three times the pattern of the first term, then three
  // times that of the next, and the limit last.
  for (const std::string& p : patterns) {
    for (int i = 0; i < 3; ++i) args.emplace_back(p);
  }
  args.emplace_back(limit);
  Scored out;
  Error err = db.Query("SELECT * FROM (SELECT d.id, d.updated_at, (" + score +
                           ") AS score FROM documents d JOIN documents_fts f ON f.rowid = d.id) "
                           "WHERE score > 0 ORDER BY score DESC, updated_at DESC, id LIMIT ?",
                       std::span<const DbArg>(args), [&](const DbRow& row) {
                         out.emplace_back(row.Int(0), row.Int(2));
                         return Error();
                       });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// A hit without a score becomes -1. ScanAll gives positive scores only, so such a hit shows up as
// a difference.
Scored Scan(Database& db, const std::vector<std::string>& terms, int limit) {
  Result<std::vector<FtsHit>> hits = SearchFTSScan(db, terms, limit);
  EXPECT_TRUE(hits.ok()) << hits.error().message();
  Scored out;
  if (hits.ok()) {
    for (const FtsHit& h : *hits) out.emplace_back(h.id, h.score.value_or(-1));
  }
  return out;
}

// The rows documents_grams names for a text.
std::set<int64_t> GramRows(Database& db, std::string_view text) {
  // The text must be one GramMatch has an expression for, so neither empty nor with a NUL byte;
  // otherwise the check below fails and the set stays empty. The rows are candidates, not yet
  // checked by LIKE.
  std::set<int64_t> ids;
  std::optional<std::string> match = GramMatch(text);
  EXPECT_TRUE(match.has_value()) << text;
  if (!match) return ids;
  Error err =
      db.Query("SELECT rowid FROM documents_grams WHERE documents_grams MATCH ?", {*match}, [&](const DbRow& row) {
        ids.insert(row.Int(0));
        return Error();
      });
  EXPECT_TRUE(err.ok()) << err.message();
  return ids;
}

// The next document id the fill has to take, or kIndexFilled once it is done; -1 when index_fill
// has no row for the table.
int64_t FillMark(Database& db) {
  int64_t next = -1;
  EXPECT_TRUE(db.Query("SELECT next_id FROM index_fill WHERE name = 'documents_grams'", {}, [&](const DbRow& row) {
                  next = row.Int(0);
                  return Error();
                }).ok());
  return next;
}

class FtsGramsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    // Open returns before it sets db_ when the database cannot be opened, so there may be nothing
    // to close.
    if (db_) db_->Close();
  }
  void Open() {
    auto db = Database::Open(dir_.Sub(".qel/qel.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }
  void Reopen() {
    // The old handle is closed and let go first, so that Open starts from what is on disk, as a
    // new start of the program would.
    db_->Close();
    db_.reset();
    Open();
  }

  // Adds documents (title, content, tags) in one transaction, as the
  // reconciliation writes its batches.
  void Add(const std::vector<std::vector<std::string>>& docs) {
    // The rows are collected first and indexed in one SyncFTSRows call, inside the same
    // transaction as the documents they belong to. Paths count on from one call to the next, so no
    // document replaces an earlier one.
    std::vector<FtsRow> rows;
    ASSERT_TRUE(db_->WithTransaction([&]() -> Error {
                     for (const auto& d : docs) {
                       Document doc;
                       doc.RelPath = "personal/post/" + std::to_string(next_path_++) + ".md";
                       doc.Title = d[0];
                       doc.Tags = d.size() > 2 ? d[2] : "";
                       Result<uint64_t> id = UpsertDoc(*db_, doc);
                       if (!id.ok()) return id.error();
                       rows.push_back({*id, d[0], d[1], doc.Tags});
                     }
                     for (const Error& e : SyncFTSRows(*db_, rows)) {
                       if (e) return e;
                     }
                     return Error();
                   })
                    .ok());
  }

  void ExpectScansAgree(const std::vector<std::vector<std::string>>& queries) {
    for (const auto& terms : queries) {
      std::string name;
      for (const std::string& t : terms) name += "[" + t + "]";
      SCOPED_TRACE(name);
      // The high limit compares the whole result lists. The limit of 20 then checks that the same
      // rows survive the cut, where ties in score are settled by updated_at and then by id.
      EXPECT_EQ(Scan(*db_, terms, 100000), ScanAll(*db_, terms, 100000));
      EXPECT_EQ(Scan(*db_, terms, 20), ScanAll(*db_, terms, 20));
    }
  }

  // Declared before db_, so it is destroyed after it and the directory outlasts the open database.
  ScopedTempDir dir_;
  std::shared_ptr<Database> db_;
  int next_path_ = 0;
};

// Texts at the edges of what LIKE and the index read differently: short
// terms, ASCII and other case, diacritics, punctuation and the LIKE
// wildcards, characters whose folding leaves ASCII, invalid UTF-8 and NUL.
const std::vector<std::vector<std::string>> kEdgeDocs = {
    {"Le café", "un café au lait, crème brûlée. CAFÉ noir", "boisson"},
    {"Cafe", "plain cafe, Cafe and CAFE", ""},
    {"e", "e\xCC\x81 is e and a combining accent", "ÉTÉ"},
    {"Kelvin", "273 \xE2\x84\xAA and k and K", "ſtraße,Strasse"},
    {"Greek", "ΣΊΣΥΦΟΣ σίσυφος ς", ""},
    {"Code", "c++ and node.js, a-b, a_b, 100% done, back\\slash, say \"hi\"", "c#"},
    {"Bytes", std::string("lone \xC3 lead, lone \x80 cont, \xC3\xA9\x80 absorbed, ") + '\0' + " after nul", ""},
    {"数据库", "开源数据库与AI模型，GitHub上的项目", "数据,AI"},
    {"emoji", "x😀y and 😀", ""},
    {"ab", "ab", "a"},
    {"", "", ""},
    {"Spaces", "two  spaces\tand a tab\nand lines", ""},
};

// One or two characters go through a prefix query, longer terms through runs of three. The bytes
// C3 A9 80 read as one character: 3 * 64 + 0x29 = 0xE9, then 0xE9 * 64 = 0x3A40, so they are no
// "é" to either side. The tokenizer reads on past a NUL byte where LIKE stops, so for "after" the
// index may name a row that the check must drop. An empty term, or one with a NUL byte, has no
// expression at all, yet the results must still agree.
const std::vector<std::vector<std::string>> kEdgeQueries = {
    {"a"},
    {"ab"},
    {"e"},
    {"é"},
    {"É"},
    {"caf"},
    {"café"},
    {"CAFÉ"},
    {"cafe"},
    {"e\xCC\x81"},
    {"k"},
    {"K"},
    {"\xE2\x84\xAA"},
    {"s"},
    {"ſ"},
    {"ss"},
    {"ß"},
    {"σ"},
    {"Σ"},
    {"ς"},
    {"σίσ"},
    {"c++"},
    {"node.js"},
    {"a-b"},
    {"a_b"},
    {"_"},
    {"%"},
    {"0%"},
    {"\\"},
    {"\"hi\""},
    {"\""},
    {"\xC3"},
    {"\x80"},
    {"\xC3\xA9\x80"},
    {"after"},
    {"nul"},
    {"数据"},
    {"据库与"},
    {"AI模型"},
    {"GitHub上"},
    {"😀"},
    {"x😀y"},
    {" "},
    {"  "},
    {"\t"},
    {"zzz"},
    {"qu"},
    {"q"},
    {"lait", "zzz"},
    {"ab", "数据"},
    {"", "cafe"},
    {std::string("a\0b", 3)},
};

TEST_F(FtsGramsTest, TheIndexedScanEqualsTheFullScanOnEdgeCases) {
  Add(kEdgeDocs);
  // A new database has no older rows to catch up on: the writes themselves keep the index
  // complete.
  EXPECT_EQ(FillMark(*db_), kIndexFilled);
  ExpectScansAgree(kEdgeQueries);
  // The index narrows the scan: it names few rows, folding case as it goes.
  EXPECT_TRUE(GramRows(*db_, "zzz").empty());
  // Folded to "café", the query asks for the runs "caf" and "afé". The second row has "caf" but no
  // "afé", so the first alone is named.
  EXPECT_EQ(GramRows(*db_, "CAFÉ"), (std::set<int64_t>{1}));
  // The Kelvin sign folds to a plain k, which gives the run "kel" of the title "Kelvin". The
  // literal is in two parts because E is a hex digit and would otherwise be read into the escape
  // before it.
  EXPECT_EQ(GramRows(*db_,
                     "\xE2\x84\xAA"
                     "EL"),
            (std::set<int64_t>{4}));
  EXPECT_EQ(GramRows(*db_, "x😀"), (std::set<int64_t>{9}));
}

// Four times "a" holds the same run twice, and the repeat is dropped. A quote inside a run is
// doubled for FTS5, so a lone quote becomes four: two around it and two for itself.
TEST(GramMatchTest, RunsOfThreeOrAPrefix) {
  EXPECT_EQ(GramMatch("Zeppelin"), "\"zep\" AND \"epp\" AND \"ppe\" AND \"pel\" AND \"eli\" AND \"lin\"");
  EXPECT_EQ(GramMatch("aaaa"), "\"aaa\"");
  EXPECT_EQ(GramMatch("Ab"), "\"ab\" *");
  EXPECT_EQ(GramMatch("\""), "\"\"\"\" *");
  EXPECT_EQ(GramMatch("say \"hi"), "\"say\" AND \"ay \" AND \"y \"\"\" AND \" \"\"h\" AND \"\"\"hi\"");
  EXPECT_EQ(GramMatch(""), std::nullopt);
  EXPECT_EQ(GramMatch(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(GramMatchAny({"ab", "Cde"}), "(\"ab\" *) OR (\"cde\")");
  // One text without an expression leaves the whole list without one: any row may hold the empty
  // text, so an OR of the others would miss rows.
  EXPECT_EQ(GramMatchAny({"ab", ""}), std::nullopt);
}

// A vault indexed before the substring index existed: the search is right
// while it is filled, and the writes meanwhile keep both tables in step.
TEST_F(FtsGramsTest, AnOlderDatabaseIsFilledWhileWritesGoOn) {
  // The twelve edge documents take the paths 0 to 11 and the ids 1 to 12. The three added next are
  // therefore 12.md to 14.md, with the ids 13 to 15, which the steps below count on.
  Add(kEdgeDocs);
  Add({{"only", "unique-old-text here", ""}, {"gone", "text of the deleted one", ""}, {"late", "late row", ""}});
  ASSERT_TRUE(db_->Exec("DROP TABLE documents_grams").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM index_fill").ok());
  Reopen();
  EXPECT_EQ(FillMark(*db_), 0);
  // The index names nothing yet although rows hold "cafe". A search that relied on it now would
  // lose them, which the comparison after this would show.
  EXPECT_TRUE(GramRows(*db_, "cafe").empty());
  ExpectScansAgree(kEdgeQueries);

  // Part of it filled; then a row below the mark changes, one is deleted,
  // one above the mark changes and a new one comes.
  Result<bool> part = FillGramIndex(*db_, 14);
  ASSERT_TRUE(part.ok() && !*part);
  const int64_t mark = FillMark(*db_);
  // Ids 1 to 14 are in, and the mark names the next one, 15. That puts "only" and "gone" below the
  // mark and "late" just at it.
  ASSERT_EQ(mark, 15);
  Result<Document> only = FindDocByPath(*db_, "personal/post/12.md");
  ASSERT_TRUE(only.ok());
  ASSERT_LT(static_cast<int64_t>(only->ID), mark);
  // This row's old runs are in the index already, so the write has to take them out as well as add
  // the new ones.
  ASSERT_TRUE(SyncFTS(*db_, only->ID, "only", "brand-new-text", "").ok());
  Result<Document> gone = FindDocByPath(*db_, "personal/post/13.md");
  ASSERT_TRUE(gone.ok());
  ASSERT_LT(static_cast<int64_t>(gone->ID), mark);
  ASSERT_TRUE(DeleteDocByPath(*db_, "personal/post/13.md").ok());
  Result<Document> late = FindDocByPath(*db_, "personal/post/14.md");
  ASSERT_TRUE(late.ok());
  ASSERT_GE(static_cast<int64_t>(late->ID), mark);
  // The fill has yet to reach this row, and must index the text it holds by then.
  ASSERT_TRUE(SyncFTS(*db_, late->ID, "late", "late row changed", "").ok());
  Add({{"new", "a newcomer", ""}});
  ExpectScansAgree(kEdgeQueries);
  ExpectScansAgree({{"unique-old"}, {"brand-new"}, {"deleted"}, {"changed"}, {"newcomer"}});

  // Starts as false to enter the loop. An error ends the loop too, and the check after it reports
  // the message.
  Result<bool> filled = false;
  while (filled.ok() && !*filled) filled = FillGramIndex(*db_, 5);
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_EQ(FillMark(*db_), kIndexFilled);
  ExpectScansAgree(kEdgeQueries);
  ExpectScansAgree({{"unique-old"}, {"brand-new"}, {"deleted"}, {"changed"}, {"newcomer"}});
  // What the rows no longer hold is gone from the index too.
  EXPECT_TRUE(GramRows(*db_, "unique-old").empty());
  EXPECT_TRUE(GramRows(*db_, "deleted").empty());
  EXPECT_EQ(GramRows(*db_, "brand-new"), (std::set<int64_t>{static_cast<int64_t>(only->ID)}));
  EXPECT_EQ(GramRows(*db_, "row changed"), (std::set<int64_t>{static_cast<int64_t>(late->ID)}));

  // Opened again, the filled index stays as it is.
  Reopen();
  EXPECT_EQ(FillMark(*db_), kIndexFilled);
  EXPECT_EQ(GramRows(*db_, "newcomer").size(), 1u);
}

// The index segments of a full-text table: its pages' row ids carry their
// segment's id above bit 37 (the rows below hold the table's averages and
// structure).
int64_t Segments(Database& db, const std::string& table) {
  // A page with id 2 * 2^37 + 9 counts for segment 2. Ids below 2^37 shift to 0 and are left out.
  int64_t n = -1;
  EXPECT_TRUE(db.Query("SELECT count(DISTINCT id >> 37) FROM " + table + "_data WHERE id >> 37 > 0", {},
                       [&](const DbRow& row) {
                         n = row.Int(0);
                         return Error();
                       })
                  .ok());
  return n;
}

int64_t SegmentsMark(Database& db) {
  int64_t next = -1;
  EXPECT_TRUE(db.Query("SELECT next_id FROM index_fill WHERE name = 'segments'", {}, [&](const DbRow& row) {
                  next = row.Int(0);
                  return Error();
                }).ok());
  return next;
}

TEST_F(FtsGramsTest, ABulkLoadIsMergedIntoOneSegmentAStepAtATimeAndFindsTheSame) {
  // An index merged before (a new database's empty one): nothing to do.
  Result<bool> merged = false;
  while (merged.ok() && !*merged) merged = MergeFtsSegments(*db_, 50);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(SegmentsMark(*db_), kIndexFilled);
  {
    // The bulk load lasts for this block only. Each Add inside is a transaction of its own, so the
    // 40 batches leave many small segments to merge.
    FtsBulkLoad bulk(*db_);
    for (int batch = 0; batch < 40; ++batch) {
      std::vector<std::vector<std::string>> docs;
      for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(batch * 10 + i);
        docs.push_back({"note " + n, "words of note " + n + ", the café and 数据库 " + n, "tag" + n});
      }
      Add(docs);
    }
  }
  Add(kEdgeDocs);
  EXPECT_EQ(SegmentsMark(*db_), 0);
  EXPECT_GT(Segments(*db_, "documents_fts"), 1);
  EXPECT_GT(Segments(*db_, "documents_grams"), 1);
  // Some terms match across numbers: "tag39" finds tag39 and tag390 to tag399, eleven rows from
  // different batches.
  const std::vector<std::vector<std::string>> queries = {{"café"}, {"note 12"}, {"据库"}, {"tag39"}, {"zzz"}};
  std::vector<Scored> before;
  for (const auto& q : queries) before.push_back(Scan(*db_, q, 100000));
  Result<std::vector<FtsHit>> ranked = SearchFTS(*db_, "note", {}, 50);
  ASSERT_TRUE(ranked.ok());

  int steps = 0;
  // Still true from the first loop; without this reset the merge below would not run at all.
  merged = false;
  while (merged.ok() && !*merged) {
    merged = MergeFtsSegments(*db_, 4);
    ++steps;
  }
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_GT(steps, 2);
  EXPECT_EQ(SegmentsMark(*db_), kIndexFilled);
  EXPECT_EQ(Segments(*db_, "documents_fts"), 1);
  EXPECT_EQ(Segments(*db_, "documents_grams"), 1);
  // FTS5 takes this insert as a command, not a row: it fails when the index contradicts itself.
  for (const char* table : {"documents_fts", "documents_grams"}) {
    EXPECT_TRUE(db_->Exec(std::string("INSERT INTO ") + table + "(" + table + ") VALUES('integrity-check')").ok());
  }
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(Scan(*db_, queries[i], 100000), before[i]);
  ExpectScansAgree(kEdgeQueries);
  Result<std::vector<FtsHit>> again = SearchFTS(*db_, "note", {}, 50);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), ranked->size());
  // Merging may change how the index is stored, but not the order of the ranked hits.
  for (size_t i = 0; i < again->size(); ++i) EXPECT_EQ((*again)[i].id, (*ranked)[i].id);
  // Done: the next call merges nothing.
  merged = MergeFtsSegments(*db_, 4);
  EXPECT_TRUE(merged.ok() && *merged);
}

// The table made here has the right name and columns but FTS5's default tokenizer and its own copy
// of the content. Opening must notice this and start the fill from 0 again.
TEST_F(FtsGramsTest, AnIndexMadeOtherwiseIsMadeAgain) {
  Add({{"t", "some words", ""}});
  ASSERT_TRUE(db_->Exec("DROP TABLE documents_grams").ok());
  ASSERT_TRUE(db_->Exec("CREATE VIRTUAL TABLE documents_grams USING fts5(title, content, tags)").ok());
  Reopen();
  EXPECT_EQ(FillMark(*db_), 0);
  Result<bool> filled = FillGramIndex(*db_, 100);
  ASSERT_TRUE(filled.ok() && *filled);
  // "word" asks for the runs "wor" and "ord". An index of whole words would hold "words" and match
  // neither.
  EXPECT_EQ(GramRows(*db_, "word").size(), 1u);
}

TEST_F(FtsGramsTest, TheIndexedScanEqualsTheFullScanOnTheCorpus) {
  const std::string en = BenchCorpusFile("corpus-en-10k.tar.gz");
  const std::string zh = BenchCorpusFile("corpus-zh-weekly.tar.gz");
  if (en.empty() || zh.empty()) GTEST_SKIP() << "benchmark corpora not found";
  const std::string out = dir_.Sub("corpus");
  fs::create_directories(out);
  for (const std::string& tarball : {en, zh}) {
    ASSERT_EQ(std::system(("tar -xzf '" + tarball + "' -C '" + out + "'").c_str()), 0);
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  }
  // Directory iteration has no fixed order. Sorting makes every run pick the same fourth of the
  // files.
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 10000u);
  // Every fourth file: a few thousand documents of both languages keep the
  // test quick.
  std::vector<std::vector<std::string>> docs;
  for (size_t i = 0; i < files.size(); i += 4) {
    const fs::path& f = files[i];
    // Binary mode keeps the bytes as they are, line ends included.
    std::ifstream in(f, std::ios::binary);
    docs.push_back({f.stem().string(), std::string(std::istreambuf_iterator<char>(in), {}), ""});
  }
  Add(docs);
  // "eppeli" lies inside "Zeppelin" and is found by the runs "epp", "ppe", "pel" and "eli"; "th"
  // and "q" take the prefix way. The pairs check sums of scores over rows that may hold just one
  // of the terms.
  ExpectScansAgree({{"zeppelinx"},
                    {"xylophonist"},
                    {"eppeli"},
                    {"Zeppelin"},
                    {"PEOPLE"},
                    {"tion"},
                    {"the"},
                    {"zq"},
                    {"th"},
                    {"q"},
                    {"é"},
                    {"](http"},
                    {"c++"},
                    {"e.g."},
                    {"_"},
                    {"%"},
                    {"--"},
                    {"2019"},
                    {"0.5"},
                    {"数据库"},
                    {"开源软件"},
                    {"AI模型"},
                    {"GitHub上"},
                    {"  "},
                    {"zeppelinx", "eppeli"},
                    {"people", "数据"}});
}

}  // namespace
}  // namespace qel
