/*
 * Runs the vault database against real SQLite files: building and upgrading the schema,
 * transactions, reads beside a write, closing in the middle of calls, and the statement log. Each
 * DbTest case works in a temporary folder of its own. The upgrade cases first write a file by hand
 * with MakeRaw, then open it through Database::Open and compare what is found there. Strings and
 * Columns turn query results into plain text, so that a whole result is checked by one comparison.
 * The threaded cases hold a read inside its row callback and let the other calls run against it
 * meanwhile.
 */
#include "models/db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "localize/catalog.h"
#include "models/doclink.h"
#include "models/document.h"
#include "models/document_test_util.h"
#include "models/schema.h"
#include "models/schema_test_util.h"

namespace qel {
namespace {

class DbTest : public ::testing::Test {
 protected:
  // Reports a failed open as a non-fatal failure and returns null, since a gtest ASSERT cannot be
  // used in a function that returns a value. Callers therefore check the pointer with ASSERT_TRUE
  // before they use it.
  std::shared_ptr<Database> MustOpen() {
    auto db = Database::Open(path_);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }

  // Writes a database by hand, as an older version left it.
  void MakeRaw(const std::vector<std::string>& statements) {
    // SQLite creates a missing file but not a missing folder, so the folder has to come first.
    std::filesystem::create_directories(dir_ + "/.qel");
    // The raw connection closes at the end of this function, so nothing of it is left open when
    // the test opens the same file through Database.
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const std::string& s : statements) raw.exec(s);
  }

  // The order of these members matters: dir_ is read from tmp_, and path_ is built from dir_, and
  // members are initialised as declared.
  ScopedTempDir tmp_{"db_test"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/.qel/qel.db";
};

// Gives one string per row with the columns joined by "|", so the row (1, 'a', NULL) becomes
// "1|a|". A NULL and an empty text look the same here; a query that must tell them apart has to
// use coalesce. A failed query is reported without ending the test, and the rows read before it
// are returned.
std::vector<std::string> Strings(Database& db, const std::string& sql, std::initializer_list<DbArg> args = {}) {
  std::vector<std::string> out;
  Error err = db.Query(sql, args, [&](const DbRow& row) {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) line += (i ? "|" : "") + row.Text(i);
    out.push_back(line);
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// Includes the SQL text of each object, so a changed definition shows up and not just an added or
// dropped name. The ordering keeps the result independent of the order in which objects were
// created.
std::string SchemaText(Database& db) {
  std::string out;
  for (const std::string& line :
       Strings(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    out += line + "\n";
  }
  return out;
}

std::set<std::string> Columns(Database& db, std::string_view table) {
  std::vector<std::string> names = Strings(db, "SELECT name FROM pragma_table_info(?)", {table});
  return {names.begin(), names.end()};
}

TEST_F(DbTest, NewDatabaseHasTheWholeSchemaAndSettings) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(path_));
  for (const TableSchema& t : RecordTables()) {
    std::set<std::string> cols = Columns(*db, t.name);
    // Compares the number of columns, not their names; a table that was not created gives 0 and
    // ends the test here.
    ASSERT_EQ(cols.size(), t.columns.size()) << t.name;
    for (const IndexSchema& ix : t.indexes) {
      EXPECT_EQ(Strings(*db, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?", {ix.name}),
                std::vector<std::string>{std::string(t.name)})
          << ix.name;
    }
  }
  // Pins the number of record tables, so adding or removing one means changing this line too.
  EXPECT_EQ(RecordTables().size(), 10u);
  EXPECT_EQ(Columns(*db, "documents_fts"), (std::set<std::string>{"title", "content", "tags"}));
  EXPECT_EQ(Strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite reports synchronous=NORMAL as 1. This setting and the busy timeout belong to a
  // connection, not to the file, so they have to be asked through the Database itself.
  EXPECT_EQ(Strings(*db, "PRAGMA synchronous"), std::vector<std::string>{"1"});
  EXPECT_EQ(Strings(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
}

TEST_F(DbTest, LegacyDatabaseGainsColumnsAndKeepsRowsAndExtras) {
  // The file lacks columns and the path index, and it holds things the current schema does not
  // need: the legacy_note column and the folder_order table. The upgrade has to add the former
  // without touching the latter.
  MakeRaw({
      "CREATE TABLE documents (id integer PRIMARY KEY AUTOINCREMENT, title text, "
      "rel_path text NOT NULL, content_hash text, legacy_note text)",
      "INSERT INTO documents (title, rel_path, content_hash, legacy_note) "
      "VALUES ('Old', 'personal/post/old.md', 'h1', 'keep me')",
      "INSERT INTO documents (title, rel_path, content_hash, legacy_note) "
      "VALUES ('Older', 'personal/post/older.md', 'h2', 'me too')",
      "CREATE TABLE folder_order (path text PRIMARY KEY, pos integer)",
      "INSERT INTO folder_order VALUES ('personal/post', 3)",
      "CREATE TABLE doc_links (id integer PRIMARY KEY AUTOINCREMENT, src_doc_id integer NOT NULL)",
  });
  auto db = MustOpen();
  ASSERT_TRUE(db);

  std::set<std::string> cols = Columns(*db, "documents");
  for (const char* c : {"category", "file_size", "tags", "manual_tags", "summary", "meta_hash", "vec_hash",
                        "created_at", "updated_at", "legacy_note"}) {
    EXPECT_EQ(cols.count(c), 1u) << c;
  }
  // In "1|Old|personal/post/old.md|personal|0||keep me" the added category reads 'personal' and
  // file_size 0, and the empty field before the note is the added summary. The note shows that the
  // table was not rebuilt without its extra column.
  EXPECT_EQ(Strings(*db,
                    "SELECT id, title, rel_path, category, file_size, summary, legacy_note "
                    "FROM documents ORDER BY id"),
            (std::vector<std::string>{"1|Old|personal/post/old.md|personal|0||keep me",
                                      "2|Older|personal/post/older.md|personal|0||me too"}));
  EXPECT_EQ(Strings(*db, "SELECT * FROM folder_order"), std::vector<std::string>{"personal/post|3"});
  EXPECT_EQ(Columns(*db, "doc_links"),
            (std::set<std::string>{"id", "src_doc_id", "target_doc_id", "target_raw", "created_at", "target_key"}));
  EXPECT_EQ(Strings(*db, "SELECT name FROM sqlite_master WHERE name = 'idx_documents_rel_path'").size(), 1u);

  // The old rows read as records (no times yet) and take part in upserts.
  Result<Document> old = FindDocByPath(*db, "personal/post/old.md");
  ASSERT_TRUE(old.ok()) << old.error().message();
  // The old table had no created_at, so the column was added without a value and has to read as
  // the zero time instead of failing to parse.
  EXPECT_TRUE(IsZeroTime(old->CreatedAt));
  Document again = *old;
  again.Title = "Renamed";
  Result<uint64_t> id = UpsertDoc(*db, again);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The id stays 1 because the existing row was updated; a new row would have got 3, after the two
  // old ones.
  EXPECT_EQ(*id, 1u);
}

TEST_F(DbTest, LinkRowsOfAnOlderDatabaseGetTheKeysOfTheirTargets) {
  MakeRaw({
      "CREATE TABLE doc_links (id integer PRIMARY KEY AUTOINCREMENT, src_doc_id integer NOT NULL, "
      "target_doc_id integer, target_raw text, created_at datetime)",
      "INSERT INTO doc_links (src_doc_id, target_doc_id, target_raw) VALUES (1, NULL, 'notes/My%20Note.md'), "
      "(1, 2, 'dir\\Sub.MD#part'), (2, NULL, ' ./Ünï '), (2, NULL, NULL), (3, NULL, 'SUB.md')",
  });
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // The key is the last path segment, decoded and in lower case. 'notes/My%20Note.md' gives "my
  // note.md". In row 2 the backslash counts as a separator and "#part" is dropped, giving
  // "sub.md". Row 3 loses its outer spaces and "./", and its non-ASCII capital is lowered as well.
  // A NULL target gives an empty key.
  EXPECT_EQ(Strings(*db, "SELECT id, target_key FROM doc_links ORDER BY id"),
            (std::vector<std::string>{"1|my note.md", "2|sub.md", "3|ünï", "4|", "5|sub.md"}));
  EXPECT_EQ(Strings(*db, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_doc_links_target_key'"),
            std::vector<std::string>{"doc_links"});
  // Only unresolved rows are found by their keys, in id order.
  Result<std::vector<DocLink>> found = ListDanglingLinksByKeys(*db, {"sub.md", "ünï", "none"});
  ASSERT_TRUE(found.ok()) << found.error().message();
  std::vector<uint64_t> ids;
  for (const DocLink& l : *found) ids.push_back(l.ID);
  // Rows 2 and 5 share the key "sub.md", but row 2 already points at document 2, so only row 5
  // comes back. The key "none" matches nothing and is no error.
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 5}));
  // Only the key is normalised; the target keeps its spaces and capitals as written.
  EXPECT_EQ((*found)[0].TargetRaw, " ./Ünï ");
}

TEST_F(DbTest, AnIndexOfAllLinkKeysBecomesOneOfTheUnresolvedRows) {
  MakeRaw({
      "CREATE TABLE doc_links (id integer PRIMARY KEY AUTOINCREMENT, src_doc_id integer NOT NULL, "
      "target_doc_id integer, target_raw text, created_at datetime, target_key text)",
      "CREATE INDEX idx_doc_links_target_key ON doc_links(target_key)",
      "INSERT INTO doc_links (src_doc_id, target_doc_id, target_raw, target_key) VALUES (1, NULL, 'a', 'a'), "
      "(1, 2, 'a', 'a')",
  });
  // The first pass has to replace the full index, the second has to recognise the new one and
  // leave it. The handle goes out of scope after each pass, so the second pass is a real reopen.
  for (int open = 0; open < 2; ++open) {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    // Both forms of the index have the same name, so looking for the name would prove nothing.
    // sqlite_master keeps the CREATE text, where the WHERE clause can be seen.
    EXPECT_EQ(
        Strings(*db, "SELECT sql FROM sqlite_master WHERE name = 'idx_doc_links_target_key'"),
        std::vector<std::string>{
            "CREATE INDEX \"idx_doc_links_target_key\" ON \"doc_links\"(\"target_key\") WHERE target_doc_id IS NULL"});
    Result<std::vector<DocLink>> found = ListDanglingLinksByKeys(*db, {"a"});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].ID, 1u);
  }
}

TEST_F(DbTest, WhatTheLinksOfAnOlderDatabaseWereMadeFromMovesIntoTheRows) {
  MakeRaw({
      "CREATE TABLE documents (id integer PRIMARY KEY AUTOINCREMENT, title text, rel_path text NOT NULL, "
      "content_hash text DEFAULT '')",
      "CREATE INDEX idx_documents_id_hash ON documents(id, content_hash)",
      "CREATE TABLE doc_link_sources (doc_id integer PRIMARY KEY, text_hash text DEFAULT '', names_seq integer "
      "DEFAULT 0)",
      // made from its text; from an older text; no record; never indexed
      "INSERT INTO documents (rel_path, content_hash) VALUES ('a.md', 'ha'), ('b.md', 'hb'), ('c.md', 'hc'), "
      "('d.md', '')",
      "INSERT INTO doc_link_sources VALUES (1, 'ha', 4), (2, 'old', 4)",
  });
  for (int open = 0; open < 2; ++open) {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    // The coalesce makes a NULL visible, as Strings would show it like an empty hash. Documents 1
    // and 2 take over the hash recorded for them, 'ha' and 'old'; documents 3 and 4 had no record
    // and stay NULL.
    EXPECT_EQ(Strings(*db, "SELECT id, coalesce(links_hash, 'null') FROM documents ORDER BY id"),
              (std::vector<std::string>{"1|ha", "2|old", "3|null", "4|null"}));
    // A document is due when its links_hash differs from its content_hash. Document 1 has 'ha' in
    // both. Document 2 has 'old' against 'hb'. Documents 3 and 4 have NULL, which has to count as
    // different even from the empty hash of document 4; a plain <> would yield NULL there and miss
    // both.
    EXPECT_EQ(ListDocsLinksDue(*db).value(), (std::vector<uint64_t>{2, 3, 4}));
    // The text_hash column is gone once its values have moved into documents, while names_seq
    // keeps its 4 for both rows.
    EXPECT_EQ(Columns(*db, "doc_link_sources"), (std::set<std::string>{"doc_id", "names_seq", "targets_hash"}));
    EXPECT_EQ(Strings(*db, "SELECT doc_id, names_seq FROM doc_link_sources ORDER BY doc_id"),
              (std::vector<std::string>{"1|4", "2|4"}));
    EXPECT_EQ(Strings(*db, "SELECT name FROM sqlite_master WHERE name LIKE 'idx_documents_%hash%'"),
              std::vector<std::string>{});
    // The look for them reads the rows that are due alone.
    const std::vector<std::string> plan = Strings(
        *db, "EXPLAIN QUERY PLAN SELECT id FROM documents WHERE links_hash IS NOT content_hash ORDER BY id");
    // A sort for the ORDER BY would add a second line to the plan, so a single line also shows
    // that the index delivers the ids in order.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_TRUE(plan[0].ends_with("INDEX idx_documents_links_due")) << plan[0];
  }
  // A row given another id by any writer has no links of its own there.
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // A plain UPDATE goes round the record functions of models/. Document 9 is due all the same,
  // although its two hashes were equal under id 1, and the record of id 1 is gone, which leaves
  // only that of document 2.
  ASSERT_TRUE(db->Exec("UPDATE documents SET id = 9 WHERE id = 1").ok());
  EXPECT_EQ(ListDocsLinksDue(*db).value(), (std::vector<uint64_t>{2, 3, 4, 9}));
  EXPECT_EQ(Strings(*db, "SELECT doc_id FROM doc_link_sources ORDER BY doc_id"), std::vector<std::string>{"2"});
}

TEST_F(DbTest, AnOlderDatabaseGetsTheLogOfTagChangesAndEachOpenEmptiesIt) {
  MakeRaw({
      "CREATE TABLE documents (id integer PRIMARY KEY AUTOINCREMENT, title text, rel_path text NOT NULL, "
      "tags text DEFAULT '', manual_tags text DEFAULT '')",
      "INSERT INTO documents (rel_path, tags, manual_tags) VALUES ('old.md', 'ai', 'Mine')",
  });
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_EQ(
      Strings(*db, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'doc_tags_%' ORDER BY name"),
      (std::vector<std::string>{"doc_tags_delete", "doc_tags_insert", "doc_tags_update"}));
  // Returns the entries with an id greater than `after` as "manual|ai|delta", where delta is -1
  // for tags a row lost and 1 for tags it gained.
  const auto log = [&](int64_t after) {
    std::vector<std::string> out;
    Error err = ForEachDocTagChange(*db, after, [&](int64_t, std::string_view manual, std::string_view ai, int delta) {
      out.push_back(std::string(manual) + "|" + std::string(ai) + "|" + std::to_string(delta));
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  };
  EXPECT_EQ(log(0), std::vector<std::string>{});  // the rows before hold their tags already

  Document doc;
  doc.RelPath = "new.md";
  doc.Tags = "x,y";
  const uint64_t id = UpsertDoc(*db, doc).value();
  Document bare;
  bare.RelPath = "bare.md";
  const uint64_t bare_id = UpsertDoc(*db, bare).value();
  using Step = std::function<Error()>;
  // The steps build on each other and must keep their order: clearing the manual tags needs the
  // "M" set just before, and the second summary update needs the "x,z" of the first. A change of
  // tags logs the old pair with -1 and the new pair with 1; a side without any tags logs nothing.
  const struct {
    const char* name;
    Step step;
    std::vector<std::string> logged;
  } cases[] = {
      {"AI tags change", [&] { return UpdateDocMeta(*db, id, "s", "x,z", "h"); }, {"|x,y|-1", "|x,z|1"}},
      {"same tags, new summary", [&] { return UpdateDocMeta(*db, id, "s2", "x,z", "h2"); }, {}},
      {"manual tags on an untagged row", [&] { return UpdateManualTags(*db, bare_id, "M"); }, {"M||1"}},
      {"manual tags cleared", [&] { return UpdateManualTags(*db, bare_id, ""); }, {"M||-1"}},
      {"the row written again with the tags it has",
       [&] {
         // The record in memory still says "x,y" while its row holds "x,z" since the first step,
         // so it has to be brought level or this would count as a change.
         doc.Tags = "x,z";
         return UpsertDoc(*db, doc).error();
       },
       {}},
      {"a row without tags deleted", [&] { return DeleteDocByPath(*db, "bare.md"); }, {}},
      {"a tagged row deleted", [&] { return DeleteDocByPath(*db, "old.md"); }, {"Mine|ai|-1"}},
  };
  // Starts behind the entry of new.md; moving this mark forward after each step lets a step see
  // its own entries only.
  int64_t seen = LastDocTagChange(*db).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.step().ok());
    EXPECT_EQ(log(seen), c.logged);
    seen = LastDocTagChange(*db).value();
  }
  // One entry for the insert of new.md, two for the changed AI tags, and one each for setting "M",
  // clearing it and deleting old.md. The insert of bare.md logged none.
  EXPECT_EQ(log(0).size(), 6u);  // the insert of new.md and those above
  // Forgetting reaches up to and including the given id, so seen - 1 leaves just the last entry.
  ASSERT_TRUE(ForgetDocTagChanges(*db, seen - 1).ok());
  EXPECT_EQ(log(0), std::vector<std::string>{"Mine|ai|-1"});

  db->Close();
  db = MustOpen();
  ASSERT_TRUE(db);
  // An empty log answers 0, not an error.
  EXPECT_EQ(LastDocTagChange(*db).value(), 0);
  ASSERT_TRUE(UpdateManualTags(*db, id, "again").ok());
  // The ids go on after those of the entries deleted.
  ASSERT_EQ(LastDocTagChange(*db).value(), seen + 2);
  EXPECT_EQ(log(seen), (std::vector<std::string>{"|x,z|-1", "again|x,z|1"}));
}

TEST_F(DbTest, ReopeningChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
  };
  const Case cases[] = {
      {"fresh", {}},
      {"legacy",
       {"CREATE TABLE documents (id integer PRIMARY KEY AUTOINCREMENT, rel_path text NOT NULL, x blob)",
        "CREATE TABLE folder_order (path text)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the database of the case before has to go, or MakeRaw would
    // fail on tables that exist already.
    std::filesystem::remove_all(dir_ + "/.qel");
    if (!c.before.empty()) MakeRaw(c.before);
    auto first = MustOpen();
    ASSERT_TRUE(first);
    const std::string schema = SchemaText(*first);
    first->Close();
    auto second = MustOpen();
    ASSERT_TRUE(second);
    // A difference means that the schema work of Open is not stable: it would alter the file again
    // at each start.
    EXPECT_EQ(SchemaText(*second), schema);
    second->Close();
  }
}

TEST_F(DbTest, OpenFailuresCarryTheirMessageIds) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* id;
    const char* text_start;
  };
  const Case cases[] = {
      {"folder is a file", [&] { std::ofstream(dir_ + "/.qel") << "x"; }, "model.db.create_directory_failed",
       "创建数据库目录失败: "},
      {"not a database",
       [&] {
         std::filesystem::create_directories(dir_ + "/.qel");
         // SQLite reads the file header only when the first statement needs it, so opening such a
         // file succeeds and the failure carries the id of the schema step, not
         // "model.db.open_failed".
         std::ofstream(path_) << std::string(4096, 'z');
       },
       "model.db.migration_failed", "自动迁移失败: "},
      // Full-text search must not silently go missing.
      {"foreign documents_fts", [&] { MakeRaw({"CREATE TABLE documents_fts (title, content, tags)"}); },
       "model.db.migration_failed", "自动迁移失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also removes the plain file that the first case leaves where the folder belongs.
    std::filesystem::remove_all(dir_ + "/.qel");
    c.setup();
    auto db = Database::Open(path_);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().id(), c.id);
    // Only the fixed start is compared, since the text after it comes from the system or from
    // SQLite.
    EXPECT_TRUE(db.error().message().starts_with(c.text_start)) << db.error().message();
    // The underlying error has to stay attached, so that the reason is not lost behind the message
    // shown to the user.
    EXPECT_FALSE(db.error().cause().ok());
  }
}

TEST_F(DbTest, TransactionsCommitRollBackAndNest) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v text)").ok());
  // A successful Result gives an ok Error here, so the lambda can serve directly as the body of a
  // transaction.
  auto insert = [&](const char* v) { return db->Exec("INSERT INTO t VALUES (?)", {v}).error(); };
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::function<Error()> body;
    bool ok;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"commit", [&] { return insert("a"); }, true, {"a"}},
      {"rollback",
       [&] {
         // An Error converts to true when it holds a failure, so EXPECT_FALSE states that the
         // insert worked. The row has to be there first for the rollback to have something to
         // undo.
         EXPECT_FALSE(insert("a"));
         return boom;
       },
       false,
       {}},
      {"inner failure undoes only the inner part",
       [&] {
         EXPECT_FALSE(insert("outer"));
         // The nested call is a savepoint: its failure removes 'inner' and is handed to the outer
         // body, which may ignore it and still commit 'outer'.
         Error inner = db->WithTransaction([&] {
           EXPECT_FALSE(insert("inner"));
           return boom;
         });
         EXPECT_EQ(inner, boom);
         return Error();
       },
       true,
       {"outer"}},
      {"inner success is undone by the outer failure",
       [&] {
         // The success of the inner part only releases its savepoint. Nothing is final before the
         // outermost commit, so the failure that follows takes this row away too.
         EXPECT_FALSE(db->WithTransaction([&] { return insert("inner"); }));
         return boom;
       },
       false,
       {}},
      {"failed statement", [&] { return insert(nullptr).ok() ? db->Exec("NOT SQL").error() : Error(); }, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec("DELETE FROM t").ok());
    // In the last case the null pointer is bound as an empty text, so that insert succeeds; the
    // invalid statement after it then fails, and the rollback removes the empty row, leaving none.
    EXPECT_EQ(db->WithTransaction(c.body).ok(), c.ok);
    EXPECT_EQ(Strings(*db, "SELECT v FROM t ORDER BY v"), c.rows);
  }
}

TEST_F(DbTest, CloseInsideARowCallbackStopsTheQuery) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  int rows = 0;
  Error err = db->Query("SELECT value FROM json_each('[1,2,3]')", {}, [&](const DbRow& row) {
    ++rows;
    EXPECT_EQ(row.Int(0), 1);
    // The callback runs inside the query, so Close cannot wait for that query to end. It marks the
    // handle closed and takes effect when the query returns.
    db->Close();
    EXPECT_EQ(row.Int(0), 1);  // the row stays readable until the callback returns
    return Error();
  });
  // The callback itself returned ok; the error comes from the query, which stops before its second
  // row instead of passing off one row of three as the whole result.
  EXPECT_EQ(err, ErrVaultNotOpen());
  EXPECT_EQ(rows, 1);
}

TEST_F(DbTest, CloseInsideATransactionRollsItBack) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v text)").ok());
  Error err = db->WithTransaction([&] {
    EXPECT_TRUE(db->Exec("INSERT INTO t VALUES ('lost')").ok());
    db->Close();
    // The handle refuses new calls at once, even though the connection stays until the transaction
    // ends.
    EXPECT_EQ(db->Exec("INSERT INTO t VALUES ('after')").error(), ErrVaultNotOpen());
    return Error();
  });
  // fn returned ok, yet nothing was committed, so the caller has to be told by an error.
  EXPECT_EQ(err, ErrVaultNotOpen());
  EXPECT_FALSE(db->IsOpen());
  // Reads the file through a fresh handle: the table, committed before, is still there, and the
  // row is not.
  auto again = MustOpen();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Strings(*again, "SELECT v FROM t").empty());
}

TEST_F(DbTest, ClosedHandleRefusesEveryCall) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  Document doc;
  doc.RelPath = "personal/post/a.md";
  ASSERT_TRUE(UpsertDoc(*db, doc).ok());
  db->Close();
  db->Close();  // idempotent
  EXPECT_FALSE(db->IsOpen());

  Database& d = *db;
  const TimeValue t = NowLocal();
  const std::vector<std::pair<const char*, std::function<Error()>>> calls = {
      {"Exec", [&] { return d.Exec("SELECT 1").error(); }},
      {"Query", [&] { return d.Query("SELECT 1", {}, nullptr); }},
      {"Read", [&] { return d.Read("SELECT 1", {}, nullptr); }},
      {"WithTransaction", [&] { return d.WithTransaction([] { return Error(); }); }},
      {"FindDocByPath", [&] { return FindDocByPath(d, doc.RelPath).error(); }},
      {"FindDocByID", [&] { return FindDocByID(d, doc.ID).error(); }},
      {"ListDocsByPrefix", [&] { return ListDocsByPrefix(d, "personal").error(); }},
      {"ListDocsByDir", [&] { return ListDocsByDir(d, "personal").error(); }},
      {"ListDocsSince", [&] { return ListDocsSince(d, t).error(); }},
      {"ListDocsCreatedBetween", [&] { return ListDocsCreatedBetween(d, t, t).error(); }},
      {"ListDocsMetaStale", [&] { return ListDocsMetaStale(d, true, "v3:").error(); }},
      {"ListDocsReferencing", [&] { return ListDocsReferencing(d, "x").error(); }},
      {"UpsertDoc", [&] { return UpsertDoc(d, doc).error(); }},
      {"UpdateDocPath", [&] { return UpdateDocPath(d, doc.RelPath, "b.md"); }},
      {"DeleteDocByPath", [&] { return DeleteDocByPath(d, doc.RelPath); }},
      {"UpdateDocMeta", [&] { return UpdateDocMeta(d, doc.ID, "s", "t", "h"); }},
      {"UpdateManualTags", [&] { return UpdateManualTags(d, doc.ID, "m"); }},
      {"InvalidateDocMeta", [&] { return InvalidateDocMeta(d, doc.ID); }},
      {"InvalidateDocDerived", [&] { return InvalidateDocDerived(d, doc.ID); }},
      {"InvalidateAllDerived", [&] { return InvalidateAllDerived(d); }},
      {"SyncFTS", [&] { return SyncFTS(d, doc.ID, "a", "b", "c"); }},
      {"SearchFTS", [&] { return SearchFTS(d, "a", {}, 20).error(); }},
      {"SearchFTSScan", [&] { return SearchFTSScan(d, {"a"}, 20).error(); }},
      {"FillGramIndex", [&] { return FillGramIndex(d, 20).error(); }},
  };
  for (const auto& [name, call] : calls) {
    Error err = call();
    // The record functions have to hand on this very error, because a background job tells a
    // closed vault from a real failure by comparing with it, as the workers in
    // CallsRacingCloseEndSoftly do.
    EXPECT_EQ(err, ErrVaultNotOpen()) << name << ": " << err.message();
  }
  EXPECT_EQ(ErrVaultNotOpen().message(), "尚未打开资料库");
  EXPECT_EQ(ErrVaultNotOpen().id(), "model.db.vault_not_open");
}

// A flag that one thread raises and others wait for.
class Signal {
 public:
  // The flag is never lowered, so raising it again does no harm, and a Signal serves for one event
  // only.
  void Raise() {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition covers both a wake-up without a cause and a Raise that came before the Wait,
    // which then returns at once.
    cv_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Goes through Read, so the value comes from a read connection unless this thread holds the main
// one. A result of -1 means that no row arrived.
int64_t ReadInt(Database& db, const std::string& sql) {
  int64_t v = -1;
  Error err = db.Read(sql, {}, [&](const DbRow& row) {
    v = row.Int(0);
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return v;
}

TEST_F(DbTest, ReadsWaitNeitherForAReadNorForAWrite) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x integer)").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1), (2), (3)").ok());
  Signal inside, go;
  std::thread long_read([&] {
    Error err = db->Read("SELECT x FROM t", {}, [&](const DbRow&) {
      // Runs for each of the three rows, but blocks at the first only: once `go` is raised, the
      // later waits return at once.
      inside.Raise();
      go.Wait();
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.message();
  });
  inside.Wait();
  // While that read holds its connection: other reads, writes, and reads of
  // what was just committed.
  EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 3);
  // Succeeds although the long read still has its snapshot open, since in WAL mode a writer does
  // not wait for readers.
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (4)").ok());
  EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 4);
  // Inside a transaction a read sees its own writes; a read of another
  // thread meanwhile sees what was committed, without waiting for it.
  ASSERT_TRUE(db->WithTransaction([&]() -> Error {
                  if (auto r = db->Exec("INSERT INTO t VALUES (5)"); !r.ok()) return r.error();
                  EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 5);
                  int64_t other = 0;
                  // The join happens inside the transaction, so a Read that waited for the main
                  // connection would hang the test here. It counts 4, without the uncommitted
                  // fifth row.
                  std::thread([&] { other = ReadInt(*db, "SELECT count(*) FROM t"); }).join();
                  EXPECT_EQ(other, 4);
                  return Error();
                }).ok());
  EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 5);
  go.Raise();
  long_read.join();
}

TEST_F(DbTest, ANestedReadUsesItsThreadsConnection) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Every read connection held, each by a thread of its own; one of them
  // reads again from inside its row callback.
  std::mutex mu;
  std::condition_variable cv;
  size_t in = 0;
  Signal go;
  std::vector<std::thread> readers;
  int64_t nested = 0;
  // Takes all 8 read connections at once, so a nested read that asked for another one would wait
  // for connections that are released only after it.
  for (size_t i = 0; i < kReadConnections; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    readers.emplace_back([&, i] {
      Error err = db->Read("SELECT 1", {}, [&](const DbRow&) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++in;
          cv.notify_all();
        }
        go.Wait();
        // Only the first reader writes `nested`, and the test looks at it after the join, so it
        // needs no lock.
        if (i == 0) nested = ReadInt(*db, "SELECT 2");
        return Error();
      });
      EXPECT_TRUE(err.ok()) << err.message();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Comes through only when all the readers are inside their callbacks at the same time, which
    // shows that none of them waits for another.
    cv.wait(lock, [&] { return in == kReadConnections; });
  }
  go.Raise();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(nested, 2);
}

TEST_F(DbTest, ReadsTogetherSeeOneStateUntilTheyEnd) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x integer)").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  Error err = db->ReadTogether([&]() -> Error {
    // The snapshot begins with this first read, not with the call of ReadTogether, so the read
    // fixes the count of 1 for those after it.
    EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 1);
    // Committed meanwhile: not seen by the reads that follow, nested or not.
    EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (2)").ok());
    EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 1);
    EXPECT_TRUE(db->ReadTogether([&] {
                    EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 1);
                    return Error();
                  }).ok());
    EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 1);
    // A failure has to end the read transaction as well; otherwise this thread would go on seeing
    // the old state.
    return Errorf("stopped");
  });
  EXPECT_EQ(err.message(), "stopped");
  // Over, whatever fn returned: the next read sees the insert.
  EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 2);
  // Inside a transaction the reads run on its connection and see its writes.
  ASSERT_TRUE(db->WithTransaction([&]() -> Error {
                  if (auto r = db->Exec("INSERT INTO t VALUES (3)"); !r.ok()) return r.error();
                  return db->ReadTogether([&] {
                    // Counts the third row before it is committed: the thread holds the main
                    // connection, so the reads run there and no snapshot is taken.
                    EXPECT_EQ(ReadInt(*db, "SELECT count(*) FROM t"), 3);
                    return Error();
                  });
                }).ok());
  db->Close();
  bool ran = false;
  // On a closed handle fn is not called at all, as `ran` shows.
  EXPECT_FALSE(db->ReadTogether([&] {
                   ran = true;
                   return Error();
                 }).ok());
  EXPECT_FALSE(ran);
}

TEST_F(DbTest, AReadStopsWhenItsContextEnds) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // The recursion has no limit, so only the context can end a statement built on it.
  constexpr char kEndless[] = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  // A statement that never yields a row, under a deadline.
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  // The count never completes, so no row callback is ever reached. The context has to stop the
  // statement from within its work, not between two rows.
  Error err = db->Read(std::string(kEndless) + "SELECT count(*) FROM c", {}, nullptr, &timed);
  EXPECT_EQ(err, ErrDeadlineExceeded()) << err.message();
  cancel_timed();
  // One cancelled while it yields rows.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int rows = 0;
  err = db->Read(
      std::string(kEndless) + "SELECT x FROM c", {},
      [&](const DbRow&) {
        if (++rows == 3) cancel();
        return Error();
      },
      &ctx);
  EXPECT_EQ(err, ErrCanceled()) << err.message();
  // The query stops soon after the cancel and not necessarily at that row, so more than three rows
  // are allowed.
  EXPECT_GE(rows, 3);
  // One whose context has ended already does not start.
  rows = 0;
  err = db->Read(
      "SELECT 1", {},
      [&](const DbRow&) {
        ++rows;
        return Error();
      },
      &ctx);
  EXPECT_EQ(err, ErrCanceled());
  EXPECT_EQ(rows, 0);
  // The connections go on serving.
  EXPECT_EQ(ReadInt(*db, "SELECT 7"), 7);
}

TEST_F(DbTest, CloseWaitsForTheReadsUnderWay) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  Signal inside, go;
  // Written by the closing thread and read in the row callback of the reader, hence atomic.
  std::atomic<bool> closed{false};
  Error read_err;
  std::thread reader([&] {
    read_err = db->Read("SELECT value FROM json_each('[1,2,3]')", {}, [&](const DbRow&) {
      inside.Raise();
      go.Wait();
      EXPECT_FALSE(closed) << "closed while a read was in its row";
      return Error();
    });
  });
  inside.Wait();
  std::thread closer([&] {
    db->Close();
    // Set after Close has returned, so seeing it true inside a row callback would mean that Close
    // did not wait for the read.
    closed = true;
  });
  go.Raise();
  reader.join();
  closer.join();
  // The read ends whole, or at its next row once the close has begun.
  EXPECT_TRUE(read_err.ok() || read_err == ErrVaultNotOpen()) << read_err.message();
  EXPECT_EQ(db->Read("SELECT 1", {}, nullptr), ErrVaultNotOpen());

  // A close from inside a read's row callback ends that read.
  auto again = MustOpen();
  ASSERT_TRUE(again);
  int rows = 0;
  Error err = again->Read("SELECT value FROM json_each('[1,2,3]')", {}, [&](const DbRow&) {
    ++rows;
    // Waiting for the reads under way would here mean waiting for itself, so the close is put off
    // until this read returns, and its second row never comes.
    again->Close();
    return Error();
  });
  EXPECT_EQ(err, ErrVaultNotOpen());
  EXPECT_EQ(rows, 1);
}

TEST_F(DbTest, CallsRacingCloseEndSoftly) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  std::atomic<bool> bad{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Each worker holds its own reference, as a background job does.
    workers.emplace_back([db, w, &bad] {
      // The loop has no other way out than ErrVaultNotOpen, so a closed handle that kept answering
      // would leave the test hanging at its join.
      for (int i = 0;; ++i) {
        Document doc;
        // Each worker goes through seven paths of its own, so its upserts meet new rows as well as
        // existing ones.
        doc.RelPath = "personal/post/" + std::to_string(w) + "-" + std::to_string(i % 7) + ".md";
        Error err;
        switch (i % 4) {
          case 0:
            err = UpsertDoc(*db, doc).error();
            break;
          case 1:
            err = FindDocByPath(*db, doc.RelPath).error();
            break;
          case 2:
            err = SearchFTS(*db, "x", {}, 20).error();
            break;
          default:
            // The ids of the workers do not overlap: worker 0 uses 1 to 7, worker 1 uses 11 to 17,
            // and so on. They are made up here, not taken from the upserts.
            err = SyncFTS(*db, static_cast<uint64_t>(w * 10 + i % 7 + 1), "t", "c", "g");
            break;
        }
        if (err == ErrVaultNotOpen()) return;
        // A lookup may come before the upsert of its path: the first turn writes "0-0.md", the
        // second looks for "0-1.md". Not found is therefore expected, and any other failure
        // counts.
        if (err && err != ErrRecordNotFound()) bad = true;
      }
    });
  }
  // Gives the workers time to be in the middle of their calls when the close comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  db->Close();
  for (std::thread& t : workers) t.join();
  EXPECT_FALSE(bad);
}

TEST_F(DbTest, StatementLogShowsFailuresAndSlowStatementsWithoutValues) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(FindDocByPath(*db, "missing.md").ok());  // not found: not logged
  const std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(db->Exec("INSERT INTO no_such_table VALUES (?)", {"secret-value"}).ok());
  {
    // Another connection holds the write lock for 300 ms; the busy timeout
    // makes our write wait for it.
    SQLite::Database other(path_, SQLite::OPEN_READWRITE);
    // Takes the write lock at once, without waiting for a first write. The 300 ms lie above the
    // 200 ms from which a statement is logged as slow and far below the busy timeout of 5000 ms,
    // so the blocked statement succeeds and is logged.
    other.exec("BEGIN IMMEDIATE");
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.exec("COMMIT");
    });
    EXPECT_TRUE(db->Exec("CREATE TABLE waited (x)").ok());
    // The thread uses `other`, so it has to end before that connection goes out of scope.
    release.join();
  }
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("\r\n"), std::string::npos);
  EXPECT_NE(log.find("no such table: no_such_table"), std::string::npos) << log;
  EXPECT_NE(log.find("INSERT INTO no_such_table VALUES (?)"), std::string::npos) << log;
  // The log shows the statement with its "?" placeholder; the bound value must not appear, since
  // such values can be the user's own texts.
  EXPECT_EQ(log.find("secret-value"), std::string::npos) << log;
  EXPECT_NE(log.find("SLOW SQL >= 200ms"), std::string::npos) << log;
}

// The error of a closed vault carries the catalogue's zh-CN text.
TEST(CatalogTest, ServiceErrorsCarryTheCatalogueText) {
  // The text exists twice, as a constant in db.h and in the catalogue, and this keeps the two
  // equal when either is edited.
  EXPECT_EQ(catalog::Value("model.db.vault_not_open", "zh-CN"), kVaultNotOpenText);
  EXPECT_EQ(ErrVaultNotOpen().message(), kVaultNotOpenText);
}

}  // namespace
}  // namespace qel
