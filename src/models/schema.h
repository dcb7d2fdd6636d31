// The schema of the vault database, described once per record type, and the
// migration that brings any database up to it.
//
// Migration only adds: a missing table is created with every column and
// index; an existing table gains the columns and indexes it lacks. Tables,
// columns and indexes the description does not name are left as they are,
// and so are existing columns whose type or default differ. Link rows
// without a target key (written before the column existed) get theirs.
// Running it again on a migrated database changes nothing.
#ifndef QEL_MODELS_SCHEMA_H_
#define QEL_MODELS_SCHEMA_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

class Database;

struct ColumnSchema {
  std::string_view name;
  std::string_view type;         // "integer", "text", "datetime", "numeric", "blob"
  std::string_view constraint;   // "PRIMARY KEY AUTOINCREMENT", "NOT NULL" or ""
  std::string_view default_sql;  // SQL literal ("''", "'personal'", "0") or ""
};

struct IndexSchema {
  std::string_view name;
  // A column, or an SQL expression in parentheses (COLLATE clause and all).
  std::string_view column;
  bool unique = false;
  // The condition of a partial index (the rows it holds), or empty.
  std::string_view where = {};
  // A second column, or empty.
  std::string_view also = {};
};

struct TableSchema {
  std::string_view name;
  std::span<const ColumnSchema> columns;
  std::span<const IndexSchema> indexes;
};

// Table names of the record types.
inline constexpr char kDocumentsTable[] = "documents";
inline constexpr char kDocChunksTable[] = "doc_chunks";
inline constexpr char kConversationsTable[] = "conversations";
inline constexpr char kMessagesTable[] = "messages";
inline constexpr char kTrashDocsTable[] = "trash_docs";
inline constexpr char kImageCaptionsTable[] = "image_captions";
inline constexpr char kTopicVectorsTable[] = "topic_vectors";
inline constexpr char kSynonymMapTable[] = "synonym_map";
inline constexpr char kDocLinksTable[] = "doc_links";
inline constexpr char kMonthlyReportsTable[] = "monthly_reports";
inline constexpr char kDocumentsFtsTable[] = "documents_fts";
// The substring index (models/fts_grams.h) and how far it is filled.
inline constexpr char kDocumentsGramsTable[] = "documents_grams";
inline constexpr char kIndexFillTable[] = "index_fill";
// A document's names as the indexes that a link's target is resolved
// through hold them (models/doclink.h, ListDocRefsByNameKeys): the last
// element of its path, and the last element of its title without the
// white space at its end (the whole title without the white space at
// either end when it holds no "/"). SQL expressions in parentheses, for an
// index and the queries that use it.
// utf8::IsSpace's white space, as SQL's trim functions take it.
#define QEL_SQL_SPACES                                                                                   \
  "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, " \
  "8201, 8202, 8232, 8233, 8239, 8287, 12288)"
// What follows the last "/" of `col` (all of it without one).
#define QEL_SQL_LAST_ELEMENT(col) "substr(" col ", length(rtrim(" col ", replace(" col ", '/', ''))) + 1)"
inline constexpr char kDocFileNameSQL[] = "(" QEL_SQL_LAST_ELEMENT("rel_path") " COLLATE NOCASE)";
inline constexpr char kDocTitleNameSQL[] =
    "((CASE WHEN instr(title, '/') THEN rtrim(" QEL_SQL_LAST_ELEMENT("title") ", " QEL_SQL_SPACES
    ") ELSE trim(title, " QEL_SQL_SPACES ") END) COLLATE NOCASE)";
#undef QEL_SQL_LAST_ELEMENT
#undef QEL_SQL_SPACES

// The documents whose full-text rows are still to be written.
inline constexpr char kDocFtsDueTable[] = "doc_fts_due";
// The log of document tag changes (models/document.h, ForEachDocTagChange).
inline constexpr char kDocTagChangesTableName[] = "doc_tag_changes";

// The statement that creates the full-text table when it is missing.
extern const char kCreateDocumentsFtsSQL[];
// The statement that creates the substring index. Its row of index_fill
// (name "documents_grams", next_id) says which rows it holds: every row of
// documents_fts whose id is below next_id (kIndexFilled once all are). A
// database that had full-text rows before the index existed gets it empty
// with next_id 0, and FillGramIndex (models/document.h) fills it.
extern const char kCreateDocumentsGramsSQL[];
inline constexpr int64_t kIndexFilled = INT64_MAX;
// The row of index_fill named "segments" says whether both full-text
// tables are to be merged into one segment each (next_id 0) or are so, or
// have been kept in step since by their own merges (kIndexFilled). A bulk
// load or a fill leaves many segments, and a search looks a term up in
// each; MergeFtsSegments (models/document.h) merges them.
inline constexpr char kFtsSegmentsMark[] = "segments";

// "CREATE TABLE ..." for a table of the description.
std::string CreateTableSQL(const TableSchema& table);

// Creates or extends every table of RecordTables(), the tables the link
// sweep keeps (with the triggers on documents that feed them; see
// LinkSource in models/doclink.h), the full-text table and the substring
// index, in one transaction. A substring index that is not made as
// kCreateDocumentsGramsSQL says (or has no row in index_fill) is made
// again, empty, to be filled. Fails when documents_fts cannot be made, or exists
// but is not an FTS5 table (this SQLite lacks FTS5, or a foreign table took
// the name): full-text search is never dropped silently.
Error MigrateSchema(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_SCHEMA_H_
