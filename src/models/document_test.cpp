/*
 * Checks the document table and its full-text rows by running real queries against a new database
 * file per test. Most tests put rows in through Add, which writes the document first because the
 * full-text row is stored under the id that write returns, then call the operation and read the
 * row back with Must or reduce a result list to its paths with Paths. Later tests cover long texts
 * cut into pieces, the lookup by three-character grams, and the search. There, the presence of a
 * score tells whether a hit came from the full-text match or from the weighted scan that takes
 * over when the match finds nothing or fails.
 */
#include "models/document.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "models/db.h"
#include "models/document_test_util.h"

namespace qel {
namespace {

// A text that does not parse fails the test but still yields the zero time, so the caller runs on.
// UpsertDoc takes a zero time as unset and stores now instead, so look for this failure first when
// later time checks go wrong.
TimeValue At(const char* text) {
  Result<TimeValue> t = ParseTime(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value_or(TimeValue{});
}

// GoogleTest builds a new fixture object for each test, so no rows carry over and ids start
// afresh. The member order matters: dir_ is initialised from tmp_, so tmp_ has to be declared
// before it.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::Open(dir_ + "/.qel/qel.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }
  // Closes the database here, while the temporary directory still exists, since members such as
  // tmp_ are destroyed only after TearDown.
  void TearDown() override { db_->Close(); }

  // Inserts a document and its full-text row.
  uint64_t Add(const std::string& path, const std::string& title = "", const std::string& content = "",
               const std::string& tags = "", const char* updated = nullptr, const char* created = nullptr) {
    Document d;
    d.RelPath = path;
    d.Title = title;
    d.Tags = tags;
    // Left unset, the times are zero and the insert stores now, so tests that depend on order pass
    // explicit times.
    if (updated) d.UpdatedAt = At(updated);
    if (created) d.CreatedAt = At(created);
    Result<uint64_t> id = UpsertDoc(*db_, d);
    EXPECT_TRUE(id.ok()) << id.error().message();
    // The content goes to the full-text table alone; the document row has no column for it.
    // ContentHash, MetaHash and VecHash stay empty here, which matters to tests of stale rows.
    EXPECT_TRUE(SyncFTS(*db_, d.ID, title, content, tags).ok());
    return d.ID;
  }

  // On a missing row this records a failure and returns a blank Document with ID 0, so the checks
  // after it still run and may fail as well.
  Document Must(std::string_view path) {
    Result<Document> d = FindDocByPath(*db_, path);
    EXPECT_TRUE(d.ok()) << path << ": " << d.error().message();
    return d.value_or(Document{});
  }

  ScopedTempDir tmp_{"document_test"};
  const std::string dir_ = tmp_.path();
  std::shared_ptr<Database> db_;
};

// A failed query is recorded as a test failure here. Without that, its empty result would pass for
// a case that expects no rows.
std::vector<std::string> Paths(const Result<std::vector<Document>>& docs) {
  EXPECT_TRUE(docs.ok()) << docs.error().message();
  std::vector<std::string> out;
  if (docs.ok()) {
    for (const Document& d : *docs) out.push_back(d.RelPath);
  }
  return out;
}

TEST_F(DocumentTest, UpsertKeepsIdAndCreatedAtAndReplacesTheRest) {
  Document d;
  d.RelPath = "personal/post/a.md";
  d.Title = "A";
  d.Summary = "old summary";
  d.MetaHash = "h1";
  d.FileSize = 10;
  // The offset and the half second are deliberate inputs: this is 2020-01-01T19:04:05.5Z, and the
  // checks compare nanoseconds since the epoch, so they hold whatever offset the stored text is
  // read back with.
  d.CreatedAt = At("2020-01-02T03:04:05.5+08:00");
  d.UpdatedAt = At("2020-01-02T03:04:05.5+08:00");
  Result<uint64_t> id = UpsertDoc(*db_, d);
  ASSERT_TRUE(id.ok()) << id.error().message();
  Document stored = Must(d.RelPath);
  EXPECT_EQ(stored.ID, *id);
  EXPECT_EQ(stored.Category, "personal");  // the column default for ""
  EXPECT_EQ(UnixNano(stored.CreatedAt), UnixNano(d.CreatedAt));
  EXPECT_EQ(UnixNano(stored.UpdatedAt), UnixNano(d.UpdatedAt));

  Document next;
  next.RelPath = d.RelPath;
  next.Title = "A2";
  next.Category = "work";
  next.CreatedAt = At("2030-01-01T00:00:00Z");  // ignored by the update
  Result<uint64_t> again = UpsertDoc(*db_, next);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(next.ID, *id);
  stored = Must(d.RelPath);
  EXPECT_EQ(stored.Title, "A2");
  EXPECT_EQ(stored.Category, "work");
  EXPECT_EQ(stored.Summary, "");  // empty values overwrite
  EXPECT_EQ(stored.MetaHash, "");
  EXPECT_EQ(stored.FileSize, 0);
  EXPECT_EQ(UnixNano(stored.CreatedAt), UnixNano(d.CreatedAt));
  // The caller's struct is corrected too: it went in with 2030 and comes out with the stored 2020
  // time.
  EXPECT_EQ(UnixNano(next.CreatedAt), UnixNano(d.CreatedAt));
  // The update sets updated_at to now, which is far later than the 2020 value of the first write.
  EXPECT_GT(UnixNano(stored.UpdatedAt), UnixNano(d.UpdatedAt));
}

TEST_F(DocumentTest, ConcurrentUpsertsOfANewPathMakeOneRow) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector does not reallocate and each thread writes its
  // own element without a lock. The placeholder error makes a slot that was not filled fail the
  // check below.
  std::vector<Result<uint64_t>> ids(8, Error::New("not run"));
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      Document d;
      d.RelPath = "personal/post/race.md";
      d.Title = "t" + std::to_string(i);
      ids[i] = UpsertDoc(*db_, d);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Result<uint64_t>& id : ids) {
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Reading ids[0] is valid on each pass because the first pass has already asserted that it
    // holds a value.
    EXPECT_EQ(*id, *ids[0]);
  }
  // An empty prefix becomes LIKE "%", which matches every path, so this counts the whole table.
  EXPECT_EQ(Paths(ListDocsByDir(*db_, "")).size(), 1u);
}

TEST_F(DocumentTest, TimeColumnsReadEveryStoredForm) {
  struct Case {
    const char* stored;  // nullptr = NULL
    const char* want;    // nullptr = zero time
  };
  // The first two forms name the same second: 09:44:54 at +08:00 is 01:44:54 UTC. The first also
  // carries nine fractional digits, which must survive the read to the nanosecond.
  const Case cases[] = {
      {"2026-10-08 09:44:54.106941962+08:00", "2026-10-08T09:44:54.106941962+08:00"},
      {"2026-10-08T01:44:54Z", "2026-10-08T01:44:54Z"},
      {"2026-10-08 01:44:54", "2026-10-08T01:44:54Z"},  // SQLite's own, UTC
      {"0001-01-01 00:00:00+00:00", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "NULL");
    ASSERT_TRUE(db_->Exec("DELETE FROM documents").ok());
    // Written with plain SQL because UpsertDoc would format the time itself and replace an unset
    // one with now, so these stored forms could not be produced through it.
    ASSERT_TRUE(db_->Exec("INSERT INTO documents (rel_path, created_at) VALUES ('x.md', ?)",
                          {c.stored ? DbArg(c.stored) : DbArg(nullptr)})
                    .ok());
    Document d = Must("x.md");
    if (c.want) {
      EXPECT_EQ(UnixNano(d.CreatedAt), UnixNano(At(c.want)));
    } else {
      EXPECT_TRUE(IsZeroTime(d.CreatedAt));
    }
  }
  // A text that is no time fails the read instead of turning into a zero.
  ASSERT_TRUE(db_->Exec("UPDATE documents SET created_at = 'yesterday'").ok());
  EXPECT_FALSE(FindDocByPath(*db_, "x.md").ok());
}

TEST_F(DocumentTest, ListsMatchAndOrderAsTheirQueriesSay) {
  // The four paths differ by one trait each: "ab" shares the letters but not the folder, "A"
  // differs only in case, and "a/b" is a subfolder. Two rows share a creation time to force a tie,
  // and the update times follow neither the id order nor the path order.
  Add("personal/post/a/x.md", "", "", "", "2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z");
  Add("personal/post/ab/x.md", "", "", "", "2024-01-05T00:00:00Z", "2024-01-02T00:00:00Z");
  Add("personal/post/A/x.md", "", "", "", "2024-01-04T00:00:00Z", "2024-01-02T00:00:00Z");
  Add("personal/post/a/b/y.md", "", "", "", "2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z");

  using Paths_ = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<Result<std::vector<Document>>()> list;
    Paths_ want;
  };
  // The exact prefix appends "/" and so drops "ab" and "A", while LIKE keeps both. The since
  // bound, 08:00 at +08:00, is midnight UTC on 4 January, exactly the update time of "A/x.md",
  // which must be included. The created range ends exactly at the creation time of "a/b/y.md",
  // which must be left out; "A/x.md" and "ab/x.md" tie on 2 January, and the later insert comes
  // first.
  const Case cases[] = {
      {"prefix is exact",
       [&] { return ListDocsByPrefix(*db_, "personal/post/a"); },
       {"personal/post/a/x.md", "personal/post/a/b/y.md"}},
      {"prefix wildcards do not leak", [&] { return ListDocsByPrefix(*db_, "personal/post/_"); }, {}},
      {"dir is LIKE, newest first",
       [&] { return ListDocsByDir(*db_, "personal/post/a"); },
       {"personal/post/ab/x.md", "personal/post/A/x.md", "personal/post/a/x.md", "personal/post/a/b/y.md"}},
      {"since is inclusive",
       [&] { return ListDocsSince(*db_, At("2024-01-04T08:00:00+08:00")); },
       {"personal/post/ab/x.md", "personal/post/A/x.md"}},
      {"created between, upper bound excluded, ties by id",
       [&] { return ListDocsCreatedBetween(*db_, At("2024-01-01T00:00:00Z"), At("2024-01-03T00:00:00Z")); },
       {"personal/post/A/x.md", "personal/post/ab/x.md", "personal/post/a/x.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Paths(c.list()), c.want);
  }
}

TEST_F(DocumentTest, MetaStaleAndReferencing) {
  auto put = [&](const char* path, const char* content_hash, const char* meta, const char* vec) {
    Document d;
    d.RelPath = path;
    d.ContentHash = content_hash;
    d.MetaHash = meta;
    d.VecHash = vec;
    ASSERT_TRUE(UpsertDoc(*db_, d).ok());
  };
  // With content hash "h", a row is current when meta_hash is "h" and vec_hash is "v3:h". The
  // cooldown form counts as stale although it ends in the same hash, and "v2:h" is stale only when
  // vectors are on.
  put("fresh.md", "h", "h", "v3:h");
  put("meta.md", "h", "cooldown:1:h", "v3:h");
  put("vec.md", "h", "h", "v2:h");
  EXPECT_EQ(Paths(ListDocsMetaStale(*db_, false, "v3:")), std::vector<std::string>{"meta.md"});
  EXPECT_EQ(Paths(ListDocsMetaStale(*db_, true, "v3:")), (std::vector<std::string>{"meta.md", "vec.md"}));

  // Added after the stale lists were checked, because Add leaves the hashes empty: an empty
  // vec_hash differs from "v3:" plus an empty content hash, so these rows would be listed too.
  Add("lit.md", "", "done 100%_ok and C:\\x");
  // This text is what the queries would match if their special characters were active: in
  // "100%_ok" the "%" would take "x" and the "_" would take "y", and a backslash read as an escape
  // would turn "C:\x" into "C:x".
  Add("wild.md", "", "done 100xyok and C:x");
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"100%_ok", {"lit.md"}},
      {"C:\\x", {"lit.md"}},
      {"DONE", {"lit.md", "wild.md"}},  // LIKE folds ASCII case
      {"100", {"lit.md", "wild.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Paths(ListDocsReferencing(*db_, c.text)), c.want);
  }
}

TEST_F(DocumentTest, WritesSetTheirColumnsAndUpdatedAt) {
  // Old enough that a write setting updated_at to now is plainly later. A row inserted without it
  // would start at now and leave almost no gap to compare.
  const char* old = "2020-01-01T00:00:00Z";
  struct Case {
    const char* name;
    std::function<Error(uint64_t id)> write;
    std::function<void(const Document&)> check;
  };
  // Each check also looks at a neighbouring column where one should stay: new metadata must leave
  // vec_hash alone, and manual tags must not make the AI metadata due again.
  const Case cases[] = {
      {"meta", [&](uint64_t id) { return UpdateDocMeta(*db_, id, "sum", "x,y", "h9"); },
       [](const Document& d) {
         EXPECT_EQ(d.Summary, "sum");
         EXPECT_EQ(d.Tags, "x,y");
         EXPECT_EQ(d.MetaHash, "h9");
         EXPECT_EQ(d.VecHash, "v3:h");
       }},
      {"manual tags", [&](uint64_t id) { return UpdateManualTags(*db_, id, "mine"); },
       [](const Document& d) {
         EXPECT_EQ(d.ManualTags, "mine");
         EXPECT_EQ(d.MetaHash, "h");
       }},
      {"invalidate meta", [&](uint64_t id) { return InvalidateDocMeta(*db_, id); },
       [](const Document& d) {
         EXPECT_EQ(d.MetaHash, "");
         EXPECT_EQ(d.VecHash, "v3:h");
       }},
      {"invalidate derived", [&](uint64_t id) { return InvalidateDocDerived(*db_, id); },
       [](const Document& d) {
         EXPECT_EQ(d.MetaHash, "");
         EXPECT_EQ(d.VecHash, "");
       }},
      {"invalidate all", [&](uint64_t) { return InvalidateAllDerived(*db_); },
       [](const Document& d) {
         EXPECT_EQ(d.MetaHash, "");
         EXPECT_EQ(d.VecHash, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from one new row, since rel_path is unique and an upsert over the old row
    // would set updated_at to now instead of taking the 2020 time.
    ASSERT_TRUE(db_->Exec("DELETE FROM documents").ok());
    Document d;
    d.RelPath = "w.md";
    d.MetaHash = "h";
    d.VecHash = "v3:h";
    d.UpdatedAt = At(old);
    ASSERT_TRUE(UpsertDoc(*db_, d).ok());
    ASSERT_TRUE(c.write(d.ID).ok());
    Document got = Must("w.md");
    c.check(got);
    EXPECT_GT(UnixNano(got.UpdatedAt), UnixNano(At(old)));
    // The table holds a single row, so this id matches nothing. The "invalidate all" case ignores
    // the id and simply runs again.
    EXPECT_TRUE(c.write(d.ID + 100).ok());  // no row: not an error
  }
  ASSERT_TRUE(db_->Exec("DELETE FROM documents").ok());
  EXPECT_TRUE(InvalidateAllDerived(*db_).ok());
}

TEST_F(DocumentTest, PathChangesAndDeletes) {
  const uint64_t a = Add("a.md", "Alpha", "alpha text");
  Add("b.md", "Beta", "beta text");
  ASSERT_TRUE(UpdateDocPath(*db_, "a.md", "moved/a.md").ok());
  EXPECT_EQ(Must("moved/a.md").ID, a);
  EXPECT_EQ(FindDocByPath(*db_, "a.md").error(), ErrRecordNotFound());
  EXPECT_FALSE(UpdateDocPath(*db_, "moved/a.md", "b.md").ok());  // unique path

  EXPECT_EQ(DeleteDocByPath(*db_, "nope.md"), ErrRecordNotFound());
  // The refused rename and the failed delete must both have left the table as it was, with two
  // rows.
  EXPECT_EQ(Paths(ListDocsByDir(*db_, "")).size(), 2u);
  ASSERT_TRUE(DeleteDocByPath(*db_, "moved/a.md").ok());
  EXPECT_EQ(FindDocByID(*db_, a).error(), ErrRecordNotFound());
  // Starts at -1 so that a callback that did not run cannot be taken for a count of zero.
  int fts_rows = -1;
  ASSERT_TRUE(db_->Query("SELECT count(*) FROM documents_fts WHERE rowid = ?", {a},
                         [&](const DbRow& r) {
                           fts_rows = static_cast<int>(r.Int(0));
                           return Error();
                         })
                  .ok());
  EXPECT_EQ(fts_rows, 0);
}

TEST(FtsPiecesTest, CutsAfterLineBreaksElseSpacesNeverInsideACharacter) {
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"short text, one piece", "ab\ncd\n", 6, {"ab\ncd\n"}},
      {"after the last line break that fits", "ab\ncd\nef\n", 7, {"ab\ncd\n", "ef\n"}},
      {"a line longer than a piece, after a space", "one two three\nfour", 9, {"one two ", "three\n", "four"}},
      {"no space: before the character that fits no more", "笔记笔记", 5, {"笔", "记", "笔", "记"}},
      {"bytes that are no UTF-8 still cut", std::string(5, '\x80'), 2, {"\x80\x80", "\x80\x80", "\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The pieces are views into c.text, so they are copied to strings before the comparison with
    // the expected list.
    for (std::string_view piece : FtsPieces(c.text, c.max)) got.emplace_back(piece);
    EXPECT_EQ(got, c.want);
  }
}

// The rows of one document, by the documents they belong to.
std::map<uint64_t, int> FtsRowsByDoc(Database& db) {
  std::map<uint64_t, int> out;
  EXPECT_TRUE(db.Query("SELECT rowid FROM documents_fts", {}, [&](const DbRow& row) {
                  const int64_t r = row.Int(0);
                  // A rowid below 2^62 is the document id itself. A further piece has bit 62 set,
                  // the document id in the 42 bits from bit 20 up, and its own distinguishing
                  // number in the low 20. For 2^62 + 2 * 2^20 + 1, the shift gives 2^42 + 2 and
                  // the mask leaves document 2.
                  ++out[r < (int64_t{1} << 62) ? static_cast<uint64_t>(r) : static_cast<uint64_t>((r >> 20) & ((int64_t{1} << 42) - 1))];
                  return Error();
                }).ok());
  return out;
}

// A text past the piece size is written as pieces, and read as one
// document: found by a word of each piece, by a phrase that straddles no
// line of the cut, by the weighted scan before and after the substring
// index holds it; re-written shorter it is one row again, and deleted none.
TEST_F(DocumentTest, ALongTextIsIndexedInPiecesAndFoundAsOneDocument) {
  std::string text = "# Long\n";
  const char* markers[] = {"alphamark", "betamark", "gammamark"};
  for (int i = 0; text.size() < 2 * kFtsPieceBytes + kFtsPieceBytes / 2; ++i) {
    // The loop stops at two and a half pieces, so the quotient is 0, 1 or 2 and stays within the
    // three markers. A line that begins before a piece boundary and ends past it moves whole to
    // the next piece, so a marker can occur in two pieces and must still give one hit.
    const size_t part = text.size() / kFtsPieceBytes;
    text += "line " + std::to_string(i) + " of notes and plans, " + markers[part] + "\n";
  }
  text += "the closing words of the text\n";
  // These are views into text, which must not change from here on; the phrase check below reads
  // pieces[0].
  const std::vector<std::string_view> pieces = FtsPieces(text, kFtsPieceBytes);
  ASSERT_EQ(pieces.size(), 3u);
  // Written while the substring index does not hold them yet, then filled.
  ASSERT_TRUE(db_->Exec("UPDATE index_fill SET next_id = 0 WHERE name = 'documents_grams'").ok());
  const uint64_t other = Add("other.md", "Other", "alphamark once", "");
  const uint64_t id = Add("long.md", "Long", text, "longtag");
  EXPECT_EQ(FtsRowsByDoc(*db_), (std::map<uint64_t, int>{{other, 1}, {id, 3}}));

  // Appends ":" and the score to a path when the hit came from the weighted scan. Expecting a bare
  // path therefore also asserts that the full-text match answered the query.
  auto search = [&](const std::string& q) {
    Result<std::vector<FtsHit>> hits = SearchFTS(*db_, q, {}, 20);
    std::vector<std::string> out;
    if (!hits.ok()) {
      ADD_FAILURE() << q << ": " << hits.error().message();
      return out;
    }
    for (const FtsHit& h : *hits) {
      out.push_back(h.rel_path + (h.score ? ":" + std::to_string(*h.score) : ""));
      if (h.rel_path == "long.md" && !h.score) EXPECT_NE(h.snippet.find("<mark>"), std::string::npos) << q;
    }
    return out;
  };
  auto scan = [&](const std::string& term) {
    std::vector<std::string> out;
    Result<std::vector<FtsHit>> hits = SearchFTSScan(*db_, {term}, 20);
    if (!hits.ok()) {
      ADD_FAILURE() << term << ": " << hits.error().message();
      return out;
    }
    for (const FtsHit& h : *hits) out.push_back(h.rel_path + ":" + std::to_string(*h.score));
    return out;
  };
  // The first pass searches before the substring index is filled and fills it at the end, one row
  // per call; the second repeats the same checks on the filled index, where the fill reports at
  // once that it is done.
  for (int filled = 0; filled < 2; ++filled) {
    SCOPED_TRACE(filled ? "substring index filled" : "substring index not holding it");
    EXPECT_EQ(search("betamark"), std::vector<std::string>{"long.md"});
    EXPECT_EQ(search("gammamark"), std::vector<std::string>{"long.md"});
    const std::vector<std::string> both = search("alphamark");
    // Compared as sets because the order of the two depends on their bm25 rank, which is not the
    // point here.
    EXPECT_EQ((std::set<std::string>(both.begin(), both.end())), (std::set<std::string>{"long.md", "other.md"}));
    EXPECT_EQ(search("closing words"), std::vector<std::string>{"long.md"});
    // The last line of the first piece, as a phrase.
    const std::string_view first = pieces[0].substr(0, pieces[0].size() - 1);
    // The piece ends with a line break, which was cut off above, so the text after the remaining
    // last break is the final full line. Its line number makes it unique to this document.
    EXPECT_EQ(search(std::string(first.substr(first.rfind('\n') + 1))), std::vector<std::string>{"long.md"});
    // A part of a word: the weighted scan, each term scored once per document.
    EXPECT_EQ(scan("ammamar"), std::vector<std::string>{"long.md:1"});
    EXPECT_EQ(scan("ngta"), std::vector<std::string>{"long.md:2"});
    EXPECT_EQ(Paths(ListDocsReferencing(*db_, "gammamark")), std::vector<std::string>{"long.md"});
    Result<bool> done = false;
    while (done.ok() && !*done) done = FillGramIndex(*db_, 1);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  // Moved, the same rows; shorter, one row; the old pieces' words gone.
  ASSERT_TRUE(UpdateDocPath(*db_, "long.md", "moved.md").ok());
  EXPECT_EQ(search("gammamark"), std::vector<std::string>{"moved.md"});
  ASSERT_TRUE(SyncFTS(*db_, id, "Long", "a short text now, betamark", "").ok());
  EXPECT_EQ(FtsRowsByDoc(*db_), (std::map<uint64_t, int>{{other, 1}, {id, 1}}));
  EXPECT_EQ(search("betamark"), std::vector<std::string>{"moved.md"});
  EXPECT_TRUE(search("gammamark").empty());
  EXPECT_TRUE(scan("ammamar").empty());
  // Writes the long text again so that the delete has several rows to remove and not just the
  // document's own.
  ASSERT_TRUE(SyncFTS(*db_, id, "Long", text, "").ok());
  ASSERT_TRUE(DeleteDocByPath(*db_, "moved.md").ok());
  EXPECT_EQ(FtsRowsByDoc(*db_), (std::map<uint64_t, int>{{other, 1}}));
  EXPECT_TRUE(search("gammamark").empty());
  EXPECT_TRUE(scan("ammamar").empty());
}

TEST_F(DocumentTest, SyncFTSKeepsTheOldRowWhenTheInsertFails) {
  // A plain stand-in for the full-text table whose insert can be made to
  // fail (virtual tables take no triggers); the weighted scan reads it.
  ASSERT_TRUE(db_->Exec("DROP TABLE documents_fts").ok());
  // MATCH does not work on an ordinary table, so a search here fails over to the weighted scan,
  // which uses LIKE.
  ASSERT_TRUE(db_->Exec("CREATE TABLE documents_fts (title, content, tags)").ok());
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER no_fail BEFORE INSERT ON documents_fts "
                        "WHEN NEW.title = 'fail' BEGIN SELECT RAISE(ABORT, 'insert refused'); END")
                  .ok());
  const uint64_t id = Add("a.md", "kept", "searchable words");
  // The old row is deleted before the insert is refused, so only rolling back the shared
  // transaction can bring it back, as the search below confirms.
  Error err = SyncFTS(*db_, id, "fail", "other", "");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("insert refused"), std::string::npos) << err.message();
  Result<std::vector<FtsHit>> hits = SearchFTS(*db_, "searchable", {}, 20);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, static_cast<int64_t>(id));
  ASSERT_TRUE(SyncFTS(*db_, id, "new", "replaced", "").ok());
  EXPECT_TRUE(SearchFTS(*db_, "searchable", {}, 20)->empty());
}

// A word of common grams is looked up by its rare ones: the common lists
// are read no further than the cap, the reading ends at the first empty
// list, and the scan then reads only the rows the rare lists name.
TEST_F(DocumentTest, GramRowsComeFromTheRareGramsAndStopAtTheFirstEmptyList) {
  for (int i = 0; i < 12; ++i)
    Add("common" + std::to_string(i) + ".md", "and their", "and the heirs, theirs and theirs");
  // "ndt" comes from "handtool" and "dth" from "bandwidth". The row thus holds each gram of
  // "andtheirs" without holding the term, which shows that the index only names candidates.
  const uint64_t rare = Add("rare.md", "bandwidth", "handtool and their heirs");
  // The twelve common rows put each of their grams far above this cap, while the grams that only
  // rare.md holds stay under it.
  constexpr size_t kCap = 4;
  const struct {
    const char* term;
    // No value means that the grams could not narrow the search; an empty list means that the term
    // is held nowhere. The two must not be confused, since only the second lets a search stop.
    std::optional<std::vector<int64_t>> rows;
    int statements;
  } cases[] = {
      // and ndt dth the hei eir irs: only ndt and dth are rare.
      {"andtheirs", std::vector<int64_t>{static_cast<int64_t>(rare)}, 7},
      {"qqqandtheirs", std::vector<int64_t>{}, 1},  // "qqq" is held nowhere
      {"andqqq", std::vector<int64_t>{}, 2},        // and ndq ...: ndq is the first empty
      {"their", std::nullopt, 3},                   // every gram common
      {"an", std::nullopt, 0},                      // too short for grams
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    Result<GramRows> got = ReadGramRows(*db_, c.term, kCap);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->rows, c.rows);
    EXPECT_EQ(got->statements, c.statements);
    // One row past the cap is enough to tell that a gram is common, so each gram costs at most 5
    // reads: 35 for the seven grams of "andtheirs".
    EXPECT_LE(got->visited, static_cast<int64_t>(c.statements * (kCap + 1)));
  }
  Result<std::vector<FtsHit>> hits = SearchFTSScan(*db_, {"andtheirs"}, 10);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  // rare.md was named as a candidate, so the scan has to check the text itself to reject it.
  EXPECT_TRUE(hits->empty());
  hits = SearchFTSScan(*db_, {"dtool"}, 10);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].rel_path, "rare.md");
}

TEST_F(DocumentTest, SearchFindsRanksAndFallsBack) {
  Add("cafe.md", "Le café", "un café au lait, crème brûlée", "boisson", "2024-01-01T00:00:00Z");
  Add("zh.md", "笔记", "知识库，笔记和想法", "知识库,整理", "2024-01-02T00:00:00Z");
  Add("zh-run.md", "随想", "我的个人知识库", "", "2024-01-03T00:00:00Z");
  Add("quote.md", "Quotes", "he said say \"hi\" to me", "", "2024-01-04T00:00:00Z");
  Add("title.md", "hello world", "", "", "2024-01-05T00:00:00Z");
  Add("content.md", "other", "hello hello hello hello", "", "2024-01-06T00:00:00Z");
  Add("all.md", "hello", "hello", "hello", "2024-01-07T00:00:00Z");
  // One word in a title, in the tags, and alone in a body that short: bm25
  // with equal weights puts the body first.
  Add("in-title.md", "quagga notes", "kept on a long walk", "", "2024-01-07T00:00:01Z");
  Add("in-tags.md", "Zoology", "more notes on animals", "quagga", "2024-01-07T00:00:02Z");
  Add("in-body.md", "Animals", "quagga", "", "2024-01-07T00:00:03Z");

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> terms;
    std::vector<std::string> want;  // rel paths in order
    bool fallback;
    std::vector<int64_t> scores;  // fallback only
  };
  // In the "ello" case all.md scores 3 + 2 + 1 = 6, title.md 3 and content.md 1, although its body
  // repeats the word four times: a term counts once per column. In the last case "如既往" occurs
  // nowhere, so the hit comes from "个" alone through the OR.
  const Case cases[] = {
      {"diacritics removed", "cafe", {}, {"cafe.md"}, false, {}},
      {"terms joined by OR", "", {"creme", "nothing"}, {"cafe.md"}, false, {}},
      {"Chinese between punctuation", "", {"笔记"}, {"zh.md"}, false, {}},
      {"Chinese inside a run", "个人", {}, {"zh-run.md"}, false, {}},
      {"Chinese word wherever it stands", "知识库", {}, {"zh.md", "zh-run.md"}, false, {}},
      {"one Han character", "法", {}, {"zh.md"}, false, {}},
      {"double quote is a phrase, not syntax", "say \"hi", {}, {"quote.md"}, false, {}},
      {"a match in the title outweighs one in the tags, which outweighs one in the body",
       "quagga",
       {},
       {"in-title.md", "in-tags.md", "in-body.md"},
       false,
       {}},
      {"scan ranks title over content, all three score 6",
       "ello",
       {},
       {"all.md", "title.md", "content.md"},
       true,
       {6, 3, 1}},
      {"nothing anywhere", "zzz", {}, {}, true, {}},
      {"Han text found by the match alone, not by a scan", "", {"如既往", "个"}, {"zh-run.md"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<FtsHit>> hits = SearchFTS(*db_, c.query, c.terms, 20);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    std::vector<std::string> paths;
    std::vector<int64_t> scores;
    for (const FtsHit& h : *hits) {
      paths.push_back(h.rel_path);
      // A score is set only by the scan, so this pins which of the two paths answered, not just
      // what was found.
      EXPECT_EQ(h.score.has_value(), c.fallback) << h.rel_path;
      if (h.score) scores.push_back(*h.score);
      if (c.fallback) {
        EXPECT_EQ(h.snippet, "");
      }
    }
    EXPECT_EQ(paths, c.want);
    EXPECT_EQ(scores, c.scores);
  }

  // The snippet comes from the content column; the row carries the document's columns.
  Result<std::vector<FtsHit>> hits = SearchFTS(*db_, "", {"笔记和"}, 20);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  const FtsHit& h = (*hits)[0];
  EXPECT_EQ(h.snippet, "知识库，<mark>笔记和</mark>想法");
  EXPECT_EQ(h.title, "笔记");
  EXPECT_EQ(h.category, "personal");
  EXPECT_EQ(h.id, static_cast<int64_t>(Must("zh.md").ID));
  EXPECT_EQ(h.updated_at, FormatDBValue(At("2024-01-02T00:00:00Z")));

  // The scan matches "%" and "_" literally.
  Add("lit.md", "", "snake_case at 100%", "", "2024-01-08T00:00:00Z");
  // A "_" taken as a wildcard would match the "X" in this row, and a "%" taken as one would let
  // "0%" match "1000". A single hit, on lit.md, shows that both are literal.
  Add("wild.md", "", "snakeXcase at 1000", "", "2024-01-09T00:00:00Z");
  for (const char* q : {"ke_ca", "0%"}) {
    Result<std::vector<FtsHit>> lit = SearchFTS(*db_, q, {}, 20);
    ASSERT_TRUE(lit.ok());
    ASSERT_EQ(lit->size(), 1u) << q;
    EXPECT_EQ((*lit)[0].rel_path, "lit.md") << q;
    EXPECT_TRUE((*lit)[0].score.has_value()) << q;
  }

  // The limit holds on both paths.
  EXPECT_EQ(SearchFTS(*db_, "hello", {}, 1)->size(), 1u);
  // The scan has three matches for "ello", so two hits show that the limit cut the list.
  EXPECT_EQ(SearchFTS(*db_, "ello", {}, 2)->size(), 2u);
}

}  // namespace
}  // namespace qel
