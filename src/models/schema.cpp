#include "models/schema.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/logger.h"
#include "models/db.h"
#include "models/doclink.h"
#include "models/fts_tokenizer.h"
#include "models/schema_test_util.h"

namespace qel {

namespace {

constexpr char kPk[] = "PRIMARY KEY AUTOINCREMENT";
constexpr char kNotNull[] = "NOT NULL";

// Columns are listed in the order of the record's fields; links_hash, the
// last, is no field of it: models/doclink.cpp alone reads and writes it.
constexpr ColumnSchema kDocumentColumns[] = {
    {"id", "integer", kPk, ""},
    {"title", "text", "", "''"},
    {"rel_path", "text", kNotNull, ""},
    {"category", "text", "", "'personal'"},
    {"file_size", "integer", "", "0"},
    {"tags", "text", "", "''"},
    {"manual_tags", "text", "", "''"},
    {"summary", "text", "", "''"},
    {"content_hash", "text", "", "''"},
    {"meta_hash", "text", "", "''"},
    {"vec_hash", "text", "", "''"},
    {"created_at", "datetime", "", ""},
    {"updated_at", "datetime", "", ""},
    // What the file was like when its text was last indexed or checked
    // (see Document::FileMtime): a vault open compares it with the disk.
    {"file_mtime", "integer", "", "0"},
    {"file_checked", "integer", "", "0"},
    // The content hash of the text the document's stored links were made
    // from (null when none is known): the link sweep makes the links of every
    // row where it is not the row's own again. It lives in the row so that
    // a save, which writes the row anyway, records its links without a
    // page of its own.
    {"links_hash", "text", "", ""},
};
constexpr IndexSchema kDocumentIndexes[] = {
    {"idx_documents_rel_path", "rel_path", true},
    // The newest update, which the graph data version reads on every graph request.
    {"idx_documents_updated_at", "updated_at", false},
    // The tagged rows, which the graph, the synonym sweep and the open's
    // tag steps read (most documents have no tags).
    {"idx_documents_tagged", "updated_at", false, "tags != '' OR manual_tags != ''"},
    {"idx_documents_ai_tagged", "id", false, "tags != ''"},
    {"idx_documents_manual_tagged", "id", false, "manual_tags != ''"},
    // The rows whose links are out of date, which the link sweep looks for:
    // a save that makes its links writes neither the rows nor this index.
    {"idx_documents_links_due", "id", false, "links_hash IS NOT content_hash"},
    // The names a link's target may give (their letter case aside): a save
    // resolves its links through these, not a list of every document.
    {"idx_documents_file_name", kDocFileNameSQL, false},
    {"idx_documents_title_name", kDocTitleNameSQL, false},
};

constexpr ColumnSchema kDocChunkColumns[] = {
    {"id", "integer", kPk, ""},     {"doc_id", "integer", kNotNull, ""}, {"seq", "integer", "", "0"},
    {"chunk_hash", "text", "", ""}, {"model", "text", "", ""},           {"text", "text", "", ""},
    {"vector", "blob", "", ""},     {"created_at", "datetime", "", ""},
};
constexpr IndexSchema kDocChunkIndexes[] = {
    {"idx_doc_chunks_doc_id", "doc_id", false},
    {"idx_doc_chunks_chunk_hash", "chunk_hash", false},
};

constexpr ColumnSchema kConversationColumns[] = {
    {"id", "integer", kPk, ""},
    {"title", "text", "", "''"},
    {"created_at", "datetime", "", ""},
    {"updated_at", "datetime", "", ""},
    {"deleted_at", "datetime", "", ""},
    {"uuid", "text", "", ""},
    {"content_hash", "text", "", "''"},
    {"topics", "text", "", "''"},
    {"topic_tokens", "text", "", "''"},
    {"topics_at", "datetime", "", ""},
    {"history_summary", "text", "", "''"},
    {"summary_upto_msg_id", "integer", "", "0"},
};
constexpr IndexSchema kConversationIndexes[] = {
    {"idx_conversations_uuid", "uuid", true},
};

constexpr ColumnSchema kMessageColumns[] = {
    {"id", "integer", kPk, ""},         {"conversation_id", "integer", kNotNull, ""},
    {"role", "text", "", "'user'"},     {"msg_uuid", "text", "", ""},
    {"content", "text", "", ""},        {"images", "text", "", ""},
    {"linked_doc", "text", "", "''"},   {"tool_events", "text", "", ""},
    {"model", "text", "", "''"},        {"usage", "text", "", ""},
    {"created_at", "datetime", "", ""},
};
constexpr IndexSchema kMessageIndexes[] = {
    {"idx_messages_conversation_id", "conversation_id", false},
    {"idx_messages_msg_uuid", "msg_uuid", false},
};

constexpr ColumnSchema kTrashDocColumns[] = {
    {"id", "integer", kPk, ""},         {"kind", "text", "", "'doc'"},        {"title", "text", "", "''"},
    {"rel_path", "text", kNotNull, ""}, {"trash_name", "text", kNotNull, ""}, {"file_size", "integer", "", "0"},
    {"summary", "text", "", "''"},      {"tags", "text", "", "''"},           {"manual_tags", "text", "", "''"},
    {"deleted_at", "datetime", "", ""},
};

constexpr ColumnSchema kImageCaptionColumns[] = {
    {"id", "integer", kPk, ""},         {"img_hash", "text", kNotNull, ""}, {"rel", "text", "", "''"},
    {"caption", "text", "", ""},        {"model", "text", "", "''"},        {"source", "text", "", "'auto'"},
    {"pinned", "numeric", "", "false"}, {"created_at", "datetime", "", ""},
};
constexpr IndexSchema kImageCaptionIndexes[] = {
    {"idx_image_captions_img_hash", "img_hash", true},
};

constexpr ColumnSchema kTopicVectorColumns[] = {
    {"term", "text", "PRIMARY KEY", ""},
    {"vector", "blob", "", ""},
    {"model", "text", "", "''"},
    {"created_at", "datetime", "", ""},
};
// The newest row and the row count without reading the vectors (whose
// bytes come before created_at in each row).
constexpr IndexSchema kTopicVectorIndexes[] = {
    {"idx_topic_vectors_created_at", "created_at", false},
};

constexpr ColumnSchema kSynonymMapColumns[] = {
    {"term_key", "text", "PRIMARY KEY", ""}, {"canonical_key", "text", "", "''"},
    {"aspect_of", "text", "", "''"},         {"model", "text", "", "''"},
    {"created_at", "datetime", "", ""},
};
constexpr IndexSchema kSynonymMapIndexes[] = {
    {"idx_synonym_map_canonical_key", "canonical_key", false},
};

constexpr ColumnSchema kDocLinkColumns[] = {
    {"id", "integer", kPk, ""},
    {"src_doc_id", "integer", kNotNull, ""},
    {"target_doc_id", "integer", "", ""},
    {"target_raw", "text", "", ""},
    {"created_at", "datetime", "", ""},
    // LinkTargetKey of target_raw: a new document finds the unresolved
    // links it may take through its index.
    {"target_key", "text", "", ""},
};
constexpr IndexSchema kDocLinkIndexes[] = {
    {"idx_doc_links_src_doc_id", "src_doc_id", false},
    {"idx_doc_links_target_doc_id", "target_doc_id", false},
    // Only the unresolved rows are looked up by their keys: the index
    // leaves out the resolved ones, most of them in a linked vault.
    {"idx_doc_links_target_key", "target_key", false, "target_doc_id IS NULL"},
};

constexpr ColumnSchema kMonthlyReportColumns[] = {
    {"id", "integer", kPk, ""},         {"month", "text", "", ""},          {"payload", "text", "", ""},
    {"created_at", "datetime", "", ""}, {"updated_at", "datetime", "", ""},
};
constexpr IndexSchema kMonthlyReportIndexes[] = {
    {"idx_monthly_reports_month", "month", true},
};

// What the boot sweep of links keeps between opens (see LinkSource in
// models/doclink.h): what each document's links were made from, the keys
// of their targets, and the names documents took or gave up since.
constexpr ColumnSchema kDocLinkSourceColumns[] = {
    {"doc_id", "integer", "PRIMARY KEY", ""},
    {"names_seq", "integer", "", "0"},
    {"targets_hash", "text", "", "''"},
};
constexpr ColumnSchema kDocLinkKeyColumns[] = {
    {"doc_id", "integer", kNotNull, ""},
    {"key", "text", kNotNull, ""},
};
constexpr IndexSchema kDocLinkKeyIndexes[] = {
    {"idx_doc_link_keys_key", "key", false},
    {"idx_doc_link_keys_doc_id", "doc_id", false},
};
constexpr ColumnSchema kDocNameChangeColumns[] = {
    {"id", "integer", kPk, ""},
    {"title", "text", "", "''"},
    {"rel_path", "text", "", "''"},
};
const TableSchema kLinkSweepTables[] = {
    {"doc_link_sources", kDocLinkSourceColumns, {}},
    {"doc_link_keys", kDocLinkKeyColumns, kDocLinkKeyIndexes},
    {"doc_name_changes", kDocNameChangeColumns, {}},
};
// Every insert, delete and change of name of a document row enters the
// names involved in the log, whoever writes; a deleted row takes what its
// links were made from along.
constexpr const char* kDocNameTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS doc_names_insert AFTER INSERT ON documents "
    "BEGIN INSERT INTO doc_name_changes (title, rel_path) VALUES (NEW.title, NEW.rel_path); END",
    "CREATE TRIGGER IF NOT EXISTS doc_names_delete AFTER DELETE ON documents "
    "BEGIN INSERT INTO doc_name_changes (title, rel_path) VALUES (OLD.title, OLD.rel_path); "
    "DELETE FROM doc_link_sources WHERE doc_id = OLD.id; DELETE FROM doc_link_keys WHERE doc_id = OLD.id; END",
    "CREATE TRIGGER IF NOT EXISTS doc_names_update AFTER UPDATE OF id, title, rel_path ON documents "
    "WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.rel_path IS NOT NEW.rel_path "
    "BEGIN INSERT INTO doc_name_changes (title, rel_path) VALUES (OLD.title, OLD.rel_path), "
    "(NEW.title, NEW.rel_path); DELETE FROM doc_link_sources WHERE doc_id = OLD.id AND OLD.id IS NOT NEW.id; END",
    // A row under a new id has no links of its own yet.
    "CREATE TRIGGER IF NOT EXISTS doc_links_hash_id AFTER UPDATE OF id ON documents WHEN OLD.id IS NOT NEW.id "
    "BEGIN UPDATE documents SET links_hash = NULL WHERE id = NEW.id; END",
};

// The log of tags that documents took or gave up (read by
// service/documents/popular_tags.cpp, which keeps the vault's tag counts
// from it): every insert and delete of a tagged document row enters its
// two tag columns, and a change of either column the old pair taken away
// and the new one added. A vault open empties it: no counts outlive the
// open that kept them.
constexpr ColumnSchema kDocTagChangeColumns[] = {
    {"id", "integer", kPk, ""},
    {"manual_tags", "text", "", "''"},
    {"tags", "text", "", "''"},
    {"delta", "integer", kNotNull, ""},
};
const TableSchema kDocTagChangesTable = {kDocTagChangesTableName, kDocTagChangeColumns, {}};
#define QEL_TAGGED(row) "(" row ".tags != '' OR " row ".manual_tags != '')"
constexpr const char* kDocTagTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS doc_tags_insert AFTER INSERT ON documents WHEN " QEL_TAGGED("NEW") " "
    "BEGIN INSERT INTO doc_tag_changes (manual_tags, tags, delta) VALUES (NEW.manual_tags, NEW.tags, 1); END",
    "CREATE TRIGGER IF NOT EXISTS doc_tags_delete AFTER DELETE ON documents WHEN " QEL_TAGGED("OLD") " "
    "BEGIN INSERT INTO doc_tag_changes (manual_tags, tags, delta) VALUES (OLD.manual_tags, OLD.tags, -1); END",
    "CREATE TRIGGER IF NOT EXISTS doc_tags_update AFTER UPDATE OF tags, manual_tags ON documents "
    "WHEN OLD.tags IS NOT NEW.tags OR OLD.manual_tags IS NOT NEW.manual_tags "
    "BEGIN INSERT INTO doc_tag_changes (manual_tags, tags, delta) "
    "SELECT OLD.manual_tags, OLD.tags, -1 WHERE " QEL_TAGGED("OLD") " "
    "UNION ALL SELECT NEW.manual_tags, NEW.tags, 1 WHERE " QEL_TAGGED("NEW") "; END",
};
#undef QEL_TAGGED

// The documents whose full-text rows a save left to be written after its
// reply (service/documents/fts_due.h): marked in the transaction that
// wrote the document's row, cleared in the one that writes its full-text
// row.
constexpr ColumnSchema kFtsDueColumns[] = {
    {"doc_id", "integer", "PRIMARY KEY", ""},
};
const TableSchema kFtsDueTable = {kDocFtsDueTable, kFtsDueColumns, {}};

const TableSchema kTables[] = {
    {kDocumentsTable, kDocumentColumns, kDocumentIndexes},
    {kDocChunksTable, kDocChunkColumns, kDocChunkIndexes},
    {kConversationsTable, kConversationColumns, kConversationIndexes},
    {kMessagesTable, kMessageColumns, kMessageIndexes},
    {kTrashDocsTable, kTrashDocColumns, {}},
    {kImageCaptionsTable, kImageCaptionColumns, kImageCaptionIndexes},
    {kTopicVectorsTable, kTopicVectorColumns, kTopicVectorIndexes},
    {kSynonymMapTable, kSynonymMapColumns, kSynonymMapIndexes},
    {kDocLinksTable, kDocLinkColumns, kDocLinkIndexes},
    {kMonthlyReportsTable, kMonthlyReportColumns, kMonthlyReportIndexes},
};

// Identifiers come from the description above only; quoting keeps words
// like "text" and "usage" plain names.
std::string Quote(std::string_view name) {
  std::string out = "\"";
  out.append(name);
  out += '"';
  return out;
}

std::string ColumnSQL(const ColumnSchema& c, bool for_alter) {
  std::string out = Quote(c.name);
  out += ' ';
  out.append(c.type);
  if (!c.constraint.empty()) {
    out += ' ';
    out.append(c.constraint);
  }
  std::string_view def = c.default_sql;
  // SQLite adds a NOT NULL column to existing rows only with a default:
  // they get the zero value of the type.
  if (for_alter && def.empty() && c.constraint == kNotNull) {
    def = c.type == "text" ? std::string_view("''") : std::string_view("0");
  }
  if (!def.empty()) {
    out += " DEFAULT ";
    out.append(def);
  }
  return out;
}

std::string CreateIndexSQL(const TableSchema& t, const IndexSchema& ix) {
  std::string out = std::string(ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
                    Quote(ix.name) + " ON " + Quote(t.name) + "(" +
                    (ix.column.starts_with('(') ? std::string(ix.column) : Quote(ix.column));
  if (!ix.also.empty()) out += ", " + Quote(ix.also);
  out += ")";
  if (!ix.where.empty()) {
    out += " WHERE ";
    out.append(ix.where);
  }
  return out;
}

// Drops an index of that name made without the condition `ix` now has (an
// older database's), so that it is made again as it is described.
Error DropIndexOfOtherCondition(Database& db, const IndexSchema& ix) {
  if (ix.where.empty()) return Error();
  std::optional<std::string> sql;
  Error err =
      db.Query("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {ix.name}, [&](const DbRow& row) {
        sql = row.Text(0);
        return Error();
      });
  if (err) return err;
  if (!sql || sql->ends_with(" WHERE " + std::string(ix.where))) return Error();
  if (auto r = db.Exec("DROP INDEX " + Quote(ix.name)); !r.ok()) return r.error();
  return Error();
}

Result<bool> TableExists(Database& db, std::string_view name) {
  bool found = false;
  Error err = db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}, [&](const DbRow&) {
    found = true;
    return Error();
  });
  if (err) return err;
  return found;
}

Error MigrateTable(Database& db, const TableSchema& t) {
  Result<bool> exists = TableExists(db, t.name);
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    if (auto r = db.Exec(CreateTableSQL(t)); !r.ok()) return r.error();
  } else {
    std::set<std::string, std::less<>> have;
    Error err = db.Query("SELECT name FROM pragma_table_info(?)", {t.name}, [&](const DbRow& row) {
      have.insert(row.Text(0));
      return Error();
    });
    if (err) return err;
    for (const ColumnSchema& c : t.columns) {
      if (have.count(c.name) != 0) continue;
      if (c.constraint.find("PRIMARY KEY") != std::string_view::npos) {
        return Errorf("table %s lacks its primary key column %s", t.name, c.name);
      }
      auto r = db.Exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnSQL(c, true));
      if (!r.ok()) return r.error();
    }
  }
  for (const IndexSchema& ix : t.indexes) {
    if (Error err = DropIndexOfOtherCondition(db, ix)) return err;
    if (auto r = db.Exec(CreateIndexSQL(t, ix)); !r.ok()) return r.error();
  }
  return Error();
}

// An older database kept what each document's links were made from beside
// them (doc_link_sources.text_hash): it moves into the rows, and the index
// that served the look for the rows out of step with it goes.
Error MoveLinksHashIntoRows(Database& db) {
  bool beside = false;
  Error err = db.Query("SELECT 1 FROM pragma_table_info('doc_link_sources') WHERE name = 'text_hash'", {},
                       [&](const DbRow&) {
                         beside = true;
                         return Error();
                       });
  if (err) return err;
  std::vector<const char*> steps;
  if (beside) {
    steps = {"UPDATE documents SET links_hash = (SELECT s.text_hash FROM doc_link_sources s "
             "WHERE s.doc_id = documents.id) WHERE id IN (SELECT doc_id FROM doc_link_sources)",
             "ALTER TABLE doc_link_sources DROP COLUMN text_hash"};
  }
  steps.push_back("DROP INDEX IF EXISTS idx_documents_id_hash");
  for (const char* sql : steps) {
    if (auto r = db.Exec(sql); !r.ok()) return r.error();
  }
  return Error();
}

// A table of another clause is rebuilt (RetokenizeFtsTable): unicode61
// before Han text was cut into pairs, then "qel" without "compounds".
constexpr char kFtsTokenizeClause[] = "tokenize='qel compounds remove_diacritics 2'";
constexpr char kRetokenizeTable[] = "documents_fts_retokenize";

// The statement that made the table `name`; empty when there is none.
Result<std::string> TableSQL(Database& db, std::string_view name) {
  std::string sql;
  Error err =
      db.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {name}, [&](const DbRow& row) {
        sql = row.Text(0);
        return Error();
      });
  if (err) return err;
  return sql;
}

Result<std::string> FtsTableSQL(Database& db) { return TableSQL(db, kDocumentsFtsTable); }

// An existing documents_fts must be an FTS5 table that this SQLite can open.
Error CheckFtsTable(Database& db, const std::string& sql) {
  std::string lower;
  for (char c : sql) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.find("using fts5") == std::string::npos) {
    return Errorf("%s is not an FTS5 table: %s", kDocumentsFtsTable, sql);
  }
  // Reading it loads the module: fails with "no such module: fts5" without it.
  return db.Query("SELECT rowid FROM documents_fts LIMIT 0", {}, nullptr);
}

// A full-text table made with another tokenizer (unicode61 before Han text
// was cut into pairs, "qel" before it kept compound names) is made again
// and filled from its own copy of the text: it holds exactly what the
// indexer wrote from the files.
Error RetokenizeFtsTable(Database& db) {
  for (const std::string& sql :
       {std::string("DROP TABLE IF EXISTS ") + kRetokenizeTable,
        std::string("ALTER TABLE documents_fts RENAME TO ") + kRetokenizeTable, std::string(kCreateDocumentsFtsSQL)}) {
    if (auto r = db.Exec(sql); !r.ok()) return r.error();
  }
  auto rows = db.Exec(std::string("INSERT INTO documents_fts(rowid, title, content, tags) "
                                  "SELECT rowid, title, content, tags FROM ") +
                      kRetokenizeTable);
  if (!rows.ok()) return rows.error();
  if (auto r = db.Exec(std::string("DROP TABLE ") + kRetokenizeTable); !r.ok()) return r.error();
  QLOG("rebuilt %s with the %s tokenizer: %d rows", kDocumentsFtsTable, kFtsTokenizerName, *rows);
  return Error();
}

constexpr char kCreateIndexFillSQL[] =
    "CREATE TABLE IF NOT EXISTS index_fill (name text PRIMARY KEY, next_id integer NOT NULL)";

// Makes the substring index as kCreateDocumentsGramsSQL says, unless it is
// so already. A new one holds every row when documents_fts has none, and
// none otherwise (the fill takes them in).
Error MigrateGramsTable(Database& db) {
  if (auto r = db.Exec(kCreateIndexFillSQL); !r.ok()) return r.error();
  Result<std::string> made = TableSQL(db, kDocumentsGramsTable);
  if (!made.ok()) return made.error();
  const std::string& sql = *made;
  bool marked = false;
  Error err = db.Query("SELECT 1 FROM index_fill WHERE name = ?", {kDocumentsGramsTable}, [&](const DbRow&) {
    marked = true;
    return Error();
  });
  if (err) return err;
  if (sql == kCreateDocumentsGramsSQL && marked) return Error();
  if (!sql.empty()) {
    if (auto r = db.Exec(std::string("DROP TABLE ") + kDocumentsGramsTable); !r.ok()) return r.error();
  }
  if (auto r = db.Exec(kCreateDocumentsGramsSQL); !r.ok()) return r.error();
  bool rows = false;
  err = db.Query("SELECT 1 FROM documents_fts LIMIT 1", {}, [&](const DbRow&) {
    rows = true;
    return Error();
  });
  if (err) return err;
  auto r = db.Exec("INSERT OR REPLACE INTO index_fill (name, next_id) VALUES (?, ?)",
                   {kDocumentsGramsTable, rows ? int64_t{0} : kIndexFilled});
  if (!r.ok()) return r.error();
  if (rows) QLOG("%s made: its rows are filled in the background", kDocumentsGramsTable);
  return Error();
}

// A database without the segments mark has not had its full-text segments
// merged since its bulk loads: one merge is due.
Error MigrateSegmentsMark(Database& db) {
  auto r = db.Exec("INSERT OR IGNORE INTO index_fill (name, next_id) VALUES (?, 0)", {kFtsSegmentsMark});
  return r.ok() ? Error() : r.error();
}

// The full-text table as the description says (made, checked, or rebuilt
// with the tokenizer it should have).
Error MigrateFtsTable(Database& db) {
  Result<std::string> sql = FtsTableSQL(db);
  if (!sql.ok()) return sql.error();
  if (!sql->empty()) {
    if (Error err = CheckFtsTable(db, *sql)) return err;
    if (sql->find(kFtsTokenizeClause) != std::string::npos) return Error();
    if (Error err = RetokenizeFtsTable(db)) return Errorf("rebuild %s: %w", kDocumentsFtsTable, err);
    return Error();
  }
  if (auto r = db.Exec(kCreateDocumentsFtsSQL); !r.ok()) {
    QLOG("failed to create FTS5 table (may already exist): %v", r.error());
    return r.error();
  }
  sql = FtsTableSQL(db);
  if (!sql.ok()) return sql.error();
  return CheckFtsTable(db, *sql);
}

}  // namespace

const char kCreateDocumentsGramsSQL[] =
    "CREATE VIRTUAL TABLE documents_grams USING fts5("
    "title, content, tags, content='', detail=none, columnsize=0, tokenize='qelgram')";

const char kCreateDocumentsFtsSQL[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5("
    "title, content, tags, tokenize='qel compounds remove_diacritics 2')";

std::span<const TableSchema> RecordTables() { return kTables; }

std::string CreateTableSQL(const TableSchema& t) {
  std::string out = "CREATE TABLE " + Quote(t.name) + " (";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += ColumnSQL(t.columns[i], false);
  }
  out += ")";
  return out;
}

Error MigrateSchema(Database& db) {
  return db.WithTransaction([&]() -> Error {
    for (const TableSchema& t : kTables) {
      if (Error err = MigrateTable(db, t)) return Errorf("migrate %s: %w", t.name, err);
    }
    if (Error err = FillLinkTargetKeys(db)) return Errorf("migrate %s: %w", kDocLinksTable, err);
    for (const TableSchema& t : kLinkSweepTables) {
      if (Error err = MigrateTable(db, t)) return Errorf("migrate %s: %w", t.name, err);
    }
    if (Error err = MoveLinksHashIntoRows(db)) return Errorf("migrate %s: %w", kDocumentsTable, err);
    if (Error err = MigrateTable(db, kFtsDueTable)) return Errorf("migrate %s: %w", kDocFtsDueTable, err);
    for (const char* sql : kDocNameTriggers) {
      if (auto r = db.Exec(sql); !r.ok()) return Errorf("migrate %s: %w", kDocumentsTable, r.error());
    }
    // The log as described, emptied: no counts outlive an open.
    Error tag_log = MigrateTable(db, kDocTagChangesTable);
    if (!tag_log) tag_log = db.Exec("DELETE FROM doc_tag_changes").error();
    if (tag_log) return Errorf("migrate %s: %w", kDocTagChangesTableName, tag_log);
    for (const char* sql : kDocTagTriggers) {
      if (auto r = db.Exec(sql); !r.ok()) return Errorf("migrate %s: %w", kDocumentsTable, r.error());
    }
    if (Error err = MigrateFtsTable(db)) return err;
    if (Error err = MigrateGramsTable(db)) return Errorf("migrate %s: %w", kDocumentsGramsTable, err);
    if (Error err = MigrateSegmentsMark(db)) return Errorf("migrate index_fill: %w", err);
    return Error();
  });
}

}  // namespace qel
