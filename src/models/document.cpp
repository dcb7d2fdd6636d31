#include "models/document.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/jsonutil.h"
#include "common/utf8.h"
#include "models/document_test_util.h"
#include "models/fts_grams.h"
#include "models/fts_tokenizer.h"
#include "models/schema.h"
#include "models/search_ranking.h"

namespace qel {

namespace {

// Every query reads the columns in this order (see ReadDoc).
#define QEL_DOC_COLUMNS(p)                                                                                        \
  p "id, " p "title, " p "rel_path, " p "category, " p "file_size, " p "tags, " p "manual_tags, " p "summary, " p \
    "content_hash, " p "meta_hash, " p "vec_hash, " p "created_at, " p "updated_at, " p "file_mtime, " p          \
    "file_checked"

constexpr char kSelectDocs[] = "SELECT " QEL_DOC_COLUMNS("") " FROM documents";

#undef QEL_DOC_COLUMNS

constexpr char kDefaultCategory[] = "personal";

Error ReadDoc(const DbRow& row, Document* d) {
  d->ID = static_cast<uint64_t>(row.Int(0));
  d->Title = row.Text(1);
  d->RelPath = row.Text(2);
  d->Category = row.Text(3);
  d->FileSize = row.Int(4);
  d->Tags = row.Text(5);
  d->ManualTags = row.Text(6);
  d->Summary = row.Text(7);
  d->ContentHash = row.Text(8);
  d->MetaHash = row.Text(9);
  d->VecHash = row.Text(10);
  Result<TimeValue> created = row.Time(11);
  if (!created.ok()) return created.error();
  Result<TimeValue> updated = row.Time(12);
  if (!updated.ok()) return updated.error();
  d->CreatedAt = *created;
  d->UpdatedAt = *updated;
  d->FileMtime = row.Int(13);
  d->FileChecked = row.Int(14);
  return Error();
}

// The rows of sql; on a read connection (Database::Read) when `read`.
Result<std::vector<Document>> QueryDocs(Database& db, const std::string& sql, std::initializer_list<DbArg> args,
                                        bool read = false) {
  std::vector<Document> docs;
  const DbRowFn on_row = [&](const DbRow& row) {
    Document d;
    if (Error e = ReadDoc(row, &d)) return e;
    docs.push_back(std::move(d));
    return Error();
  };
  Error err = read ? db.Read(sql, args, on_row) : db.Query(sql, args, on_row);
  if (err) return err;
  return docs;
}

// A lookup: on a read connection, so that opening a document never waits
// for a search or another long read.
Result<Document> QueryOneDoc(Database& db, const std::string& sql, std::initializer_list<DbArg> args) {
  Result<std::vector<Document>> docs = QueryDocs(db, sql, args, /*read=*/true);
  if (!docs.ok()) return docs.error();
  if (docs->empty()) return ErrRecordNotFound();
  return std::move(docs->front());
}

Error ExecError(Result<int64_t> r) { return r.error(); }

// LIKE pattern matching `text` literally, with "\" as the escape character.
std::string LikeContains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// True for a text of Han characters only.
bool IsHanText(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(text.substr(i), &len);
    if (!utf8::IsHan(r)) return false;
    i += len;
  }
  return true;
}

// The rowid of a full-text row of a long text's pieces after the first
// (see FtsPieces): kPieceBase, the document's id above kPieceShift bits,
// the piece's number below. The pieces of one document lie together, in
// their order, above every document's own row.
constexpr int64_t kPieceBase = int64_t{1} << 62;
constexpr int kPieceShift = 20;
constexpr size_t kMaxPieces = (size_t{1} << kPieceShift) - 1;

int64_t PieceRowid(uint64_t id, size_t k) {
  return kPieceBase | (static_cast<int64_t>(id) << kPieceShift) | static_cast<int64_t>(k);
}

// SQL: the document a full-text row `r` belongs to.
#define QEL_DOC_OF(r) "iif(" r " < 4611686018427387904, " r ", (" r " >> 20) & 4398046511103)"
// SQL: the lowest rowid of the pieces of the documents from id `n` on
// (none when n is kIndexFilled).
#define QEL_PIECES_FROM(n) "iif(" n " >= 4398046511104, 9223372036854775807, 4611686018427387905 + (" n " << 20))"

// The rank is bm25 with one weight per column, in documents_fts's order:
// title, content, tags. Given as the query's rank (rather than an ORDER BY
// of bm25) so that FTS5 sorts the matches itself: sorted outside, a common
// word took up to three times as long. A document of several pieces may
// come once for each: the limit grows by the number of pieces after the
// first (the caller keeps one hit each).
const std::string kSearchSQL =
    "SELECT d.id, d.title, d.rel_path, d.category, d.updated_at, "
    "qel_snippet(documents_fts, 1, '<mark>', '</mark>', '...', 32) as snippet "
    "FROM documents_fts fts JOIN documents d ON d.id = " QEL_DOC_OF("fts.rowid") " "
    "WHERE documents_fts MATCH ? AND rank MATCH 'bm25(" +
    std::to_string(kTitleWeight) + ", " + std::to_string(kContentWeight) + ", " + std::to_string(kTagsWeight) +
    ")' ORDER BY rank "
    "LIMIT ? + (SELECT count(*) FROM documents_fts_docsize WHERE id >= 4611686018427387904)";

constexpr char kMatchAnySQL[] = "SELECT 1 FROM documents_fts WHERE documents_fts MATCH ? LIMIT 1";

// A term's score in one document, over all its full-text rows (the tags
// are in the first alone).
const std::string kScorePart = "(d.title LIKE ? ESCAPE '\\')*" + std::to_string(kTitleWeight) +
                               " + max(f.tags LIKE ? ESCAPE '\\')*" + std::to_string(kTagsWeight) +
                               " + max(f.content LIKE ? ESCAPE '\\')*" + std::to_string(kContentWeight);

// The documents the weighted scan may score: those the substring index
// names for a match expression, and those it does not hold yet (the index
// holds exactly the rows below next_id, so no id comes twice).
// The full-text rows the substring index does not hold yet: those of the
// documents from next_id on, and their pieces.
#define QEL_UNINDEXED_ROWS                                                                                \
  "SELECT id FROM documents WHERE id >= (SELECT next_id FROM index_fill WHERE name = 'documents_grams') " \
  "UNION ALL SELECT rowid FROM documents_fts WHERE rowid >= (SELECT " QEL_PIECES_FROM(                    \
      "next_id") " FROM index_fill WHERE name = 'documents_grams')"

// The full-text rows the weighted scan may score: those the substring
// index names for a match expression, and those it does not hold yet (the
// index holds exactly the rows of the documents below next_id, so no row
// comes twice).
constexpr char kScanCandidatesSQL[] =
    "SELECT rowid FROM documents_grams WHERE documents_grams MATCH ? UNION ALL " QEL_UNINDEXED_ROWS;

constexpr char kUnindexedRowsSQL[] = QEL_UNINDEXED_ROWS;

#undef QEL_UNINDEXED_ROWS

constexpr char kGramRowsSQL[] = "SELECT rowid FROM documents_grams WHERE documents_grams MATCH ? LIMIT ?";

// The full-text rows the weighted scan reads: all, or (kScanRows) those of
// the JSON array after the patterns; each with its document.
constexpr char kScanAllRows[] = " FROM documents_fts f CROSS JOIN documents d ON d.id = " QEL_DOC_OF("f.rowid");
constexpr char kScanRows[] =
    " FROM json_each(?) j CROSS JOIN documents_fts f ON f.rowid = j.value "
    "CROSS JOIN documents d ON d.id = " QEL_DOC_OF("f.rowid");

// The weighted scan for n terms, over every document or (with `rows`) over
// the listed full-text rows; only the number of placeholders varies. Equal
// scores and times go to the lower id.
std::string FallbackSQL(size_t n, bool rows) {
  std::string score;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) score += " + ";
    score += kScorePart;
  }
  return "SELECT * FROM (SELECT d.id, d.title, d.rel_path, d.category, d.updated_at, "
         "'' as snippet, (" +
         score + ") AS score" + (rows ? kScanRows : kScanAllRows) +
         " GROUP BY d.id) WHERE score > 0 ORDER BY score DESC, updated_at DESC, id LIMIT ?";
}

// The substring index holds the rows of the documents below next_id (see
// schema.h): the writes of a full-text row of such a document write the
// index's row too, in the same transaction. Its table keeps no text of its
// own: a row is taken out by naming the text it was made from, which
// documents_fts still holds.
std::string GramsHoldsRow(std::string_view id) {
  return std::string(id) + " < (SELECT next_id FROM index_fill WHERE name = 'documents_grams')";
}
const std::string kGramsHoldsRow = GramsHoldsRow("?1");
// ?1 the document, ?2 and ?3 the first and last rowid its pieces may have.
const std::string kDeleteGramRowsSQL =
    "INSERT INTO documents_grams(documents_grams, rowid, title, content, tags) "
    "SELECT 'delete', rowid, title, content, tags FROM documents_fts WHERE rowid = ?1 AND " +
    kGramsHoldsRow +
    " UNION ALL SELECT 'delete', rowid, title, content, tags FROM documents_fts "
    "WHERE rowid BETWEEN ?2 AND ?3 AND " +
    kGramsHoldsRow;

// The next_id of the substring index (0 without its row): it holds the
// rows of the documents below. Read in the transaction that writes them.
Result<int64_t> GramsNextID(Database& db) {
  int64_t next = 0;
  Error err = db.Query("SELECT next_id FROM index_fill WHERE name = 'documents_grams'", {}, [&](const DbRow& row) {
    next = row.Int(0);
    return Error();
  });
  if (err) return err;
  return next;
}

// Takes the full-text rows of `id` (its own and its pieces') out of both
// tables (none is no error).
Error DeleteFtsRows(Database& db, uint64_t id) {
  const int64_t first = PieceRowid(id, 1), last = PieceRowid(id, kMaxPieces);
  if (auto r = db.Exec(kDeleteGramRowsSQL, {id, first, last}); !r.ok()) return r.error();
  if (auto r = db.Exec("DELETE FROM documents_fts WHERE rowid = ?", {id}); !r.ok()) return r.error();
  return ExecError(db.Exec("DELETE FROM documents_fts WHERE rowid BETWEEN ? AND ?", {first, last}));
}

// Calls row(rowid, title, content, tags) for each full-text row of a
// document: one, or one a piece of a long text, the title and tags in the
// first.
template <typename Fn>
void ForEachFtsRow(uint64_t id, std::string_view title, std::string_view content, std::string_view tags, Fn&& row) {
  const std::vector<std::string_view> pieces = FtsPieces(content, kFtsPieceBytes);
  for (size_t k = 0; k < pieces.size() && k <= kMaxPieces; ++k) {
    // The last piece takes what a text of more pieces than rowids has left.
    const std::string_view piece =
        k < kMaxPieces ? pieces[k] : content.substr(static_cast<size_t>(pieces[k].data() - content.data()));
    if (k == 0) {
      row(static_cast<int64_t>(id), title, piece, tags);
    } else {
      row(PieceRowid(id, k), std::string_view(), piece, std::string_view());
    }
  }
}

// Replaces the full-text rows of `id` in both tables; call inside a
// transaction. A `fresh` document (see FtsRow) is only inserted. `held`
// says whether the substring index holds the document's rows (read when
// not given). The error is the first failing step's.
//
// The rows go in one statement each, of one row of values: FTS5 writes the
// pending terms out as a segment at the start and end of every statement
// that may have to be undone by itself (of several rows, or a SELECT), and
// a segment written inside a savepoint has every page that it and the
// merges it starts overwrite copied into the savepoint's journal, in
// memory; a statement of one row leaves them for the commit.
Error WriteFtsRow(Database& db, uint64_t id, std::string_view title, std::string_view content, std::string_view tags,
                  bool fresh = false, std::optional<bool> held = std::nullopt) {
  if (!held) {
    Result<int64_t> next = GramsNextID(db);
    if (!next.ok()) return next.error();
    held = static_cast<int64_t>(id) < *next;
  }
  if (!fresh) {
    const int64_t first = PieceRowid(id, 1), last = PieceRowid(id, kMaxPieces);
    if (auto r = db.Exec(kDeleteGramRowsSQL, {id, first, last}); !r.ok()) return r.error();
    // The deletes' outcome is ignored: when one failed, the insert fails on
    // the old row and the transaction keeps it.
    (void)db.Exec("DELETE FROM documents_fts WHERE rowid = ?", {id});
    (void)db.Exec("DELETE FROM documents_fts WHERE rowid BETWEEN ? AND ?", {first, last});
  }
  Error err;
  ForEachFtsRow(
      id, title, content, tags, [&](int64_t rowid, std::string_view t, std::string_view c, std::string_view g) {
        if (err) return;
        if (auto r =
                db.Exec("INSERT INTO documents_fts(rowid, title, content, tags) VALUES(?, ?, ?, ?)", {rowid, t, c, g});
            !r.ok()) {
          err = r.error();
          return;
        }
        if (*held) {
          err = ExecError(
              db.Exec("INSERT INTO documents_grams(rowid, title, content, tags) VALUES(?, ?, ?, ?)", {rowid, t, c, g}));
        }
      });
  return err;
}

FtsHit ReadHit(const DbRow& row) {
  FtsHit h;
  h.id = row.Int(0);
  h.title = row.Text(1);
  h.rel_path = row.Text(2);
  h.category = row.Text(3);
  h.updated_at = row.Text(4);
  h.snippet = row.Text(5);
  return h;
}

}  // namespace

std::vector<std::string_view> FtsPieces(std::string_view text, size_t max) {
  std::vector<std::string_view> out;
  if (max == 0) max = 1;
  while (text.size() > max) {
    const std::string_view window = text.substr(0, max);
    size_t cut = window.rfind('\n');
    if (cut == std::string_view::npos) cut = window.find_last_of(" \t");
    if (cut != std::string_view::npos) {
      ++cut;  // the break stays with the piece it ends
    } else {
      cut = max;
      // Back to the start of the character the window cuts into.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = max;  // no character starts there: bytes, not UTF-8
    }
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  out.push_back(text);
  return out;
}

Result<Document> FindDocByPath(Database& db, std::string_view rel_path) {
  return QueryOneDoc(db, std::string(kSelectDocs) + " WHERE rel_path = ? ORDER BY id LIMIT 1", {rel_path});
}

Result<Document> FindDocByID(Database& db, uint64_t id) {
  return QueryOneDoc(db, std::string(kSelectDocs) + " WHERE id = ? ORDER BY id LIMIT 1", {id});
}

Result<std::vector<Document>> ListDocsByPrefix(Database& db, std::string_view dir) {
  const std::string prefix = std::string(dir) + "/";
  Result<std::vector<Document>> docs =
      QueryDocs(db, std::string(kSelectDocs) + " WHERE rel_path LIKE ?", {prefix + "%"});
  if (!docs.ok()) return docs;
  // LIKE folds ASCII case and treats "%" and "_" in dir as wildcards.
  std::vector<Document> out;
  for (Document& d : *docs) {
    if (d.RelPath.starts_with(prefix)) out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Document>> ListAllDocs(Database& db) {
  return QueryDocs(db, std::string(kSelectDocs) + " ORDER BY id", {});
}

Result<std::vector<std::string>> ListDocAITags(Database& db) {
  std::vector<std::string> out;
  Error err = db.Query("SELECT tags FROM documents WHERE tags != '' ORDER BY id", {}, [&](const DbRow& row) {
    out.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  return out;
}

Error ForEachDocTags(Database& db, const std::function<void(std::string_view manual, std::string_view ai)>& fn) {
  return db.Read(
      "SELECT manual_tags, tags FROM documents WHERE tags != '' OR manual_tags != '' ORDER BY updated_at DESC", {},
      [&](const DbRow& row) {
        fn(row.TextView(0), row.TextView(1));
        return Error();
      });
}

Error ForEachDocTagChange(
    Database& db, int64_t after,
    const std::function<void(int64_t id, std::string_view manual, std::string_view ai, int delta)>& fn) {
  return db.Read("SELECT id, manual_tags, tags, delta FROM doc_tag_changes WHERE id > ? ORDER BY id", {after},
                 [&](const DbRow& row) {
                   fn(row.Int(0), row.TextView(1), row.TextView(2), row.Int(3) < 0 ? -1 : 1);
                   return Error();
                 });
}

Result<int64_t> LastDocTagChange(Database& db) {
  int64_t last = 0;
  Error err = db.Read("SELECT coalesce(max(id), 0) FROM doc_tag_changes", {}, [&](const DbRow& row) {
    last = row.Int(0);
    return Error();
  });
  if (err) return err;
  return last;
}

Error ForgetDocTagChanges(Database& db, int64_t upto) {
  return ExecError(db.Exec("DELETE FROM doc_tag_changes WHERE id <= ?", {upto}));
}

Result<std::vector<Document>> ListDocsByDir(Database& db, std::string_view prefix) {
  return QueryDocs(db, std::string(kSelectDocs) + " WHERE rel_path LIKE ? ORDER BY updated_at DESC",
                   {std::string(prefix) + "%"});
}

Result<std::vector<Document>> ListDocsSince(Database& db, const TimeValue& since) {
  return QueryDocs(db, std::string(kSelectDocs) + " WHERE updated_at >= ? ORDER BY updated_at DESC, id DESC", {since});
}

Result<std::vector<Document>> ListTaggedDocsSince(Database& db, const TimeValue& since) {
  return QueryDocs(db,
                   std::string(kSelectDocs) +
                       " WHERE updated_at >= ? AND (tags != '' OR manual_tags != '') ORDER BY updated_at DESC, id DESC",
                   {since});
}

Result<std::vector<Document>> ListDocsWithManualTags(Database& db) {
  return QueryDocs(db, std::string(kSelectDocs) + " WHERE manual_tags != '' ORDER BY id", {});
}

Result<std::vector<Document>> ListDocTagRefs(Database& db, bool tagged_only) {
  std::vector<Document> docs;
  const char* sql = tagged_only ? "SELECT id, rel_path, manual_tags FROM documents WHERE manual_tags != '' ORDER BY id"
                                : "SELECT id, rel_path, manual_tags FROM documents ORDER BY id";
  Error err = db.Query(sql, {}, [&](const DbRow& row) {
    Document& d = docs.emplace_back();
    d.ID = static_cast<uint64_t>(row.Int(0));
    d.RelPath = row.Text(1);
    d.ManualTags = row.Text(2);
    return Error();
  });
  if (err) return err;
  return docs;
}

Result<std::vector<Document>> ListDocsCreatedBetween(Database& db, const TimeValue& from, const TimeValue& to) {
  return QueryDocs(
      db, std::string(kSelectDocs) + " WHERE created_at >= ? AND created_at < ? ORDER BY created_at DESC, id DESC",
      {from, to});
}

Result<std::vector<Document>> ListDocsMetaStale(Database& db, bool vectors_on, std::string_view vec_prefix) {
  if (!vectors_on) {
    return QueryDocs(db, std::string(kSelectDocs) + " WHERE meta_hash != content_hash", {});
  }
  return QueryDocs(db, std::string(kSelectDocs) + " WHERE meta_hash != content_hash OR vec_hash != (? || content_hash)",
                   {vec_prefix});
}

Result<std::vector<DocFileStamp>> ListDocFileStamps(Database& db) {
  std::vector<DocFileStamp> stamps;
  // Room for all at once: the rows of a large vault are many.
  Error err = db.Query("SELECT count(*) FROM documents", {}, [&](const DbRow& row) {
    stamps.reserve(static_cast<size_t>(std::max<int64_t>(row.Int(0), 0)));
    return Error();
  });
  if (err) return err;
  err = db.Query("SELECT id, rel_path, file_size, file_mtime, file_checked FROM documents ORDER BY id", {},
                 [&](const DbRow& row) {
                   stamps.push_back(DocFileStamp{static_cast<uint64_t>(row.Int(0)), std::string(row.TextView(1)),
                                                 row.Int(2), row.Int(3), row.Int(4)});
                   return Error();
                 });
  if (err) return err;
  return stamps;
}

Result<std::vector<uint64_t>> OrderDocsByUpdate(Database& db, const std::vector<uint64_t>& ids) {
  std::string list = "[";
  for (uint64_t id : ids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
  list += ']';
  return db.QueryIDs(
      "SELECT id FROM documents WHERE id IN (SELECT value FROM json_each(?)) ORDER BY updated_at DESC, id DESC",
      {list});
}

Result<std::vector<uint64_t>> ListDocIDsMetaDue(Database& db, bool summaries, bool vectors, std::string_view vec_prefix,
                                                const std::vector<std::string>& held) {
  std::vector<uint64_t> ids;
  if (!summaries && !vectors) return ids;
  // The held marks travel as one JSON array: the statement stays one text
  // however many there are.
  std::string marks = "[";
  for (const std::string& m : held) {
    if (marks.size() > 1) marks += ',';
    AppendJSONString(marks, m);
  }
  marks += ']';
  static constexpr char kSQL[] =
      "SELECT id FROM documents WHERE "
      "NOT EXISTS (SELECT 1 FROM json_each(?4) WHERE meta_hash = value || content_hash) AND "
      "((?1 AND meta_hash != content_hash) OR "
      "(?2 AND vec_hash != (?3 || content_hash) AND "
      "NOT EXISTS (SELECT 1 FROM json_each(?4) WHERE vec_hash = value || content_hash))) "
      "ORDER BY id";
  Error err = db.Query(kSQL, {int64_t{summaries}, int64_t{vectors}, vec_prefix, marks}, [&](const DbRow& row) {
    ids.push_back(static_cast<uint64_t>(row.Int(0)));
    return Error();
  });
  if (err) return err;
  return ids;
}

Result<std::vector<Document>> ListDocsReferencing(Database& db, std::string_view text) {
  return QueryDocs(db,
                   std::string(kSelectDocs) + " WHERE id IN (SELECT " QEL_DOC_OF(
                                                  "rowid") " FROM documents_fts WHERE content LIKE ? ESCAPE '\\')",
                   {LikeContains(text)});
}

Result<uint64_t> UpsertDoc(Database& db, Document& doc) {
  // One statement, so two saves of a new path cannot both insert. The update
  // branch leaves id and created_at alone.
  static constexpr char kSQL[] =
      "INSERT INTO documents (title, rel_path, category, file_size, tags, manual_tags, summary, "
      "content_hash, meta_hash, vec_hash, created_at, updated_at, file_mtime, file_checked) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?15, ?16) "
      "ON CONFLICT(rel_path) DO UPDATE SET title = ?1, category = ?13, file_size = ?4, "
      "tags = ?5, manual_tags = ?6, summary = ?7, content_hash = ?8, meta_hash = ?9, "
      "vec_hash = ?10, updated_at = ?14, file_mtime = ?15, file_checked = ?16 "
      "RETURNING id, created_at, updated_at";
  const TimeValue now = NowLocal();
  const TimeValue created = IsZeroTime(doc.CreatedAt) ? now : doc.CreatedAt;
  const TimeValue updated = IsZeroTime(doc.UpdatedAt) ? now : doc.UpdatedAt;
  const std::string_view insert_category =
      doc.Category.empty() ? std::string_view(kDefaultCategory) : std::string_view(doc.Category);
  bool got = false;
  uint64_t id = 0;
  TimeValue stored_created;
  TimeValue stored_updated;
  Error err = db.Query(
      kSQL,
      {doc.Title, doc.RelPath, insert_category, doc.FileSize, doc.Tags, doc.ManualTags, doc.Summary, doc.ContentHash,
       doc.MetaHash, doc.VecHash, created, updated, doc.Category, now, doc.FileMtime, doc.FileChecked},
      [&](const DbRow& row) -> Error {
        Result<TimeValue> c = row.Time(1);
        if (!c.ok()) return c.error();
        Result<TimeValue> u = row.Time(2);
        if (!u.ok()) return u.error();
        id = static_cast<uint64_t>(row.Int(0));
        stored_created = *c;
        stored_updated = *u;
        got = true;
        return Error();
      });
  if (err) return err;
  if (!got) return Errorf("upsert document %s: no row returned", doc.RelPath);
  doc.ID = id;
  doc.CreatedAt = stored_created;
  doc.UpdatedAt = stored_updated;
  return id;
}

Result<uint64_t> UpdateDocText(Database& db, Document& doc, const Document& old, bool links_follow) {
  const TimeValue now = NowLocal();
  // Hash and links_hash in one write: the row never passes through the
  // index of rows whose links are due.
  Result<int64_t> changed = db.Exec(
      links_follow ? "UPDATE documents SET content_hash = ?1, file_size = ?2, updated_at = ?3, file_mtime = ?4, "
                     "file_checked = ?5, links_hash = ?1 WHERE id = ?6"
                   : "UPDATE documents SET content_hash = ?1, file_size = ?2, updated_at = ?3, file_mtime = ?4, "
                     "file_checked = ?5 WHERE id = ?6",
      {doc.ContentHash, doc.FileSize, now, doc.FileMtime, doc.FileChecked, old.ID});
  if (!changed.ok()) return changed.error();
  if (*changed != 1) return Errorf("update document %s: its row is gone", doc.RelPath);
  doc.ID = old.ID;
  doc.CreatedAt = old.CreatedAt;
  doc.UpdatedAt = now;
  return doc.ID;
}

Error UpdateDocPath(Database& db, std::string_view old_path, std::string_view new_path) {
  return ExecError(db.Exec("UPDATE documents SET rel_path = ?, updated_at = ? WHERE rel_path = ?",
                           {new_path, NowLocal(), old_path}));
}

Error UpdateDocFileStamp(Database& db, uint64_t id, std::string_view content_hash, int64_t file_size,
                         int64_t file_mtime, int64_t checked) {
  return ExecError(
      db.Exec("UPDATE documents SET file_size = ?, file_mtime = ?, file_checked = ? WHERE id = ? AND content_hash = ?",
              {file_size, file_mtime, checked, id, content_hash}));
}

Error DeleteDocByPath(Database& db, std::string_view rel_path) {
  Result<Document> doc = FindDocByPath(db, rel_path);
  if (!doc.ok()) return doc.error();
  if (Error err = db.WithTransaction([&] { return DeleteFtsRows(db, doc->ID); })) return err;
  return ExecError(db.Exec("DELETE FROM documents WHERE id = ?", {doc->ID}));
}

Error UpdateDocMeta(Database& db, uint64_t id, std::string_view summary, std::string_view tags,
                    std::string_view meta_hash) {
  return ExecError(db.Exec("UPDATE documents SET summary = ?, tags = ?, meta_hash = ?, updated_at = ? WHERE id = ?",
                           {summary, tags, meta_hash, NowLocal(), id}));
}

Error UpdateManualTags(Database& db, uint64_t id, std::string_view manual_tags) {
  return ExecError(
      db.Exec("UPDATE documents SET manual_tags = ?, updated_at = ? WHERE id = ?", {manual_tags, NowLocal(), id}));
}

Error InvalidateDocMeta(Database& db, uint64_t id) {
  return ExecError(db.Exec("UPDATE documents SET meta_hash = '', updated_at = ? WHERE id = ?", {NowLocal(), id}));
}

Error InvalidateDocDerived(Database& db, uint64_t id) {
  return ExecError(
      db.Exec("UPDATE documents SET meta_hash = '', vec_hash = '', updated_at = ? WHERE id = ?", {NowLocal(), id}));
}

Error InvalidateAllDerived(Database& db) {
  return ExecError(db.Exec("UPDATE documents SET meta_hash = '', vec_hash = '', updated_at = ?", {NowLocal()}));
}

Error SyncFTS(Database& db, uint64_t id, std::string_view title, std::string_view content, std::string_view tags) {
  return db.WithTransaction([&] { return WriteFtsRow(db, id, title, content, tags); });
}

std::vector<Error> SyncFTSRows(Database& db, const std::vector<FtsRow>& rows) {
  std::vector<Error> errs(rows.size());
  // In ascending id order: FTS5 writes its pending terms out whenever an id
  // is lower than the one before. Rows of one id stay in their order.
  std::vector<const FtsRow*> order;
  order.reserve(rows.size());
  for (const FtsRow& row : rows) order.push_back(&row);
  std::stable_sort(order.begin(), order.end(), [](const FtsRow* a, const FtsRow* b) { return a->id < b->id; });
  // The fresh rows (all of a vault indexed from nothing) are only inserted,
  // a statement of one row each (see WriteFtsRow): their terms are written
  // out once, as one segment a table, when the transaction commits.
  Error err = db.WithTransaction([&]() -> Error {
    Result<int64_t> next = GramsNextID(db);
    if (!next.ok()) return next.error();
    for (const FtsRow* p : order) {
      const bool held = static_cast<int64_t>(p->id) < *next;
      if (Error e = WriteFtsRow(db, p->id, p->title, p->content, p->tags, p->fresh, held)) return e;
    }
    return Error();
  });
  if (err.ok()) return errs;
  for (size_t i = 0; i < rows.size(); ++i) {
    errs[i] = SyncFTS(db, rows[i].id, rows[i].title, rows[i].content, rows[i].tags);
  }
  return errs;
}

Error MarkFtsDue(Database& db, uint64_t id) {
  return ExecError(db.Exec("INSERT OR IGNORE INTO doc_fts_due (doc_id) VALUES (?)", {id}));
}

Result<std::vector<uint64_t>> ListFtsDue(Database& db) {
  return db.QueryIDs("SELECT doc_id FROM doc_fts_due ORDER BY doc_id", {});
}

Error ClearFtsDue(Database& db, uint64_t id) {
  return ExecError(db.Exec("DELETE FROM doc_fts_due WHERE doc_id = ?", {id}));
}

namespace {

constexpr int64_t kDefaultAutomerge = 4;
constexpr int64_t kDefaultCrisismerge = 16;
constexpr int64_t kDefaultHashsize = 1024 * 1024;
// The bulk settings (see FtsBulkLoad); an automerge of 16 is what older
// builds used for bulk loads.
constexpr int64_t kBulkAutomerge = 0;
constexpr int64_t kOldBulkAutomerge = 16;
constexpr int64_t kBulkCrisismerge = 64;
constexpr int64_t kBulkHashsize = 32 * 1024 * 1024;
constexpr int64_t kBulkWalAutocheckpoint = 10000;
// The page cache of the writing connection meanwhile (KiB, as the pragma
// takes it): a bulk load writes each page about once, and a cache of the
// usual 32 MiB fills up with pages that are not read again.
constexpr int64_t kBulkCacheKiB = -8192;

bool IsBulkAutomerge(int64_t value) { return value == kBulkAutomerge || value == kOldBulkAutomerge; }

// Both full-text tables take the same settings; documents_fts's are the ones read back.
Error SetFtsConfig(Database& db, const char* key, int64_t value) {
  for (const char* table : {kDocumentsFtsTable, kDocumentsGramsTable}) {
    const std::string t(table);
    if (Error err = ExecError(db.Exec("INSERT INTO " + t + "(" + t + ", rank) VALUES(?, ?)", {key, value}))) {
      return err;
    }
  }
  return Error();
}

// The setting `key` of documents_fts; `fallback` when none is stored.
Result<int64_t> FtsConfigValue(Database& db, const char* key, int64_t fallback) {
  int64_t value = fallback;
  Error err = db.Query("SELECT v FROM documents_fts_config WHERE k = ?", {key}, [&](const DbRow& row) {
    value = row.Int(0);
    return Error();
  });
  if (err) return err;
  return value;
}

// The merge settings as they are when no bulk load runs.
Error SetFtsMergeSettings(Database& db, int64_t automerge, int64_t crisismerge, int64_t hashsize) {
  if (Error err = SetFtsConfig(db, "automerge", automerge)) return err;
  if (Error err = SetFtsConfig(db, "crisismerge", crisismerge)) return err;
  return SetFtsConfig(db, "hashsize", hashsize);
}

Result<int64_t> PragmaValue(Database& db, const std::string& pragma) {
  int64_t value = 0;
  if (Error err = db.Query("PRAGMA " + pragma, {}, [&](const DbRow& row) {
        value = row.Int(0);
        return Error();
      })) {
    return err;
  }
  return value;
}

}  // namespace

Result<int64_t> FtsAutomerge(Database& db) { return FtsConfigValue(db, "automerge", kDefaultAutomerge); }

Error RestoreFtsMergeSetting(Database& db) {
  Result<int64_t> value = FtsAutomerge(db);
  if (!value.ok()) return value.error();
  if (!IsBulkAutomerge(*value)) return Error();
  return SetFtsMergeSettings(db, kDefaultAutomerge, kDefaultCrisismerge, kDefaultHashsize);
}

FtsBulkLoad::FtsBulkLoad(Database& db) : db_(db) {
  Result<int64_t> automerge = FtsAutomerge(db);
  const bool left = !automerge.ok() || IsBulkAutomerge(*automerge);
  automerge_ = left ? kDefaultAutomerge : *automerge;
  Result<int64_t> crisismerge = FtsConfigValue(db, "crisismerge", kDefaultCrisismerge);
  crisismerge_ = left || !crisismerge.ok() ? kDefaultCrisismerge : *crisismerge;
  Result<int64_t> hashsize = FtsConfigValue(db, "hashsize", kDefaultHashsize);
  hashsize_ = left || !hashsize.ok() ? kDefaultHashsize : *hashsize;
  Result<int64_t> wal = PragmaValue(db, "wal_autocheckpoint");
  wal_autocheckpoint_ = wal.ok() ? *wal : 1000;
  Result<int64_t> cache = PragmaValue(db, "cache_size");
  cache_size_ = cache.ok() ? *cache : 0;
  // Failures only cost speed.
  (void)SetFtsMergeSettings(db, kBulkAutomerge, kBulkCrisismerge, kBulkHashsize);
  (void)db.Exec("PRAGMA wal_autocheckpoint = " + std::to_string(kBulkWalAutocheckpoint));
  if (cache.ok()) (void)db.Exec("PRAGMA cache_size = " + std::to_string(kBulkCacheKiB));
}

FtsBulkLoad::~FtsBulkLoad() {
  (void)SetFtsMergeSettings(db_, automerge_, crisismerge_, hashsize_);
  (void)db_.Exec("PRAGMA wal_autocheckpoint = " + std::to_string(wal_autocheckpoint_));
  if (cache_size_ != 0) (void)db_.Exec("PRAGMA cache_size = " + std::to_string(cache_size_));
  // Failing, the segments stay as they are: searches only cost more.
  (void)MarkFtsMergeDue(db_);
}

Error MarkFtsMergeDue(Database& db) {
  return ExecError(db.Exec("INSERT OR REPLACE INTO index_fill (name, next_id) VALUES (?, 0)", {kFtsSegmentsMark}));
}

Result<bool> MergeFtsSegments(Database& db, int pages) {
  bool due = false;
  Error err = db.Query("SELECT next_id FROM index_fill WHERE name = ?", {kFtsSegmentsMark}, [&](const DbRow& row) {
    due = row.Int(0) == 0;
    return Error();
  });
  if (err) return err;
  if (!due) return true;
  bool worked = false;
  err = db.WithTransaction([&]() -> Error {
    for (const char* table : {kDocumentsFtsTable, kDocumentsGramsTable}) {
      int64_t before = 0, after = 0;
      auto changes = [&](int64_t* out) {
        return db.Query("SELECT total_changes()", {}, [&](const DbRow& row) {
          *out = row.Int(0);
          return Error();
        });
      };
      if (Error e = changes(&before)) return e;
      // A negative page count merges the segments of every level into one;
      // two or more changes say it found something to merge.
      const std::string table_name(table);
      auto r =
          db.Exec("INSERT INTO " + table_name + "(" + table_name + ", rank) VALUES('merge', ?)", {int64_t{-pages}});
      if (!r.ok()) return r.error();
      if (Error e = changes(&after)) return e;
      if (after - before >= 2) {
        worked = true;
        break;
      }
    }
    if (worked) return Error();
    return ExecError(
        db.Exec("UPDATE index_fill SET next_id = ? WHERE name = ?", {kIndexFilled, std::string(kFtsSegmentsMark)}));
  });
  if (err) return err;
  return !worked;
}

Result<bool> FillGramIndex(Database& db, int batch) {
  bool filled = false;
  Error err = db.WithTransaction([&]() -> Error {
    int64_t next = kIndexFilled;
    Error e = db.Query("SELECT next_id FROM index_fill WHERE name = 'documents_grams'", {}, [&](const DbRow& row) {
      next = row.Int(0);
      return Error();
    });
    if (e) return e;
    if (next == kIndexFilled) {
      filled = true;
      return Error();
    }
    int64_t last = 0;
    int64_t count = 0;
    // The documents' own rows count; each goes with its pieces.
    e = db.Query(
        "SELECT max(rowid), count(*) FROM (SELECT rowid FROM documents_fts WHERE rowid >= ? AND rowid < ? "
        "ORDER BY rowid LIMIT ?)",
        {next, kPieceBase, batch}, [&](const DbRow& row) {
          last = row.Int(0);
          count = row.Int(1);
          return Error();
        });
    if (e) return e;
    if (count > 0) {
      auto r = db.Exec(
          "INSERT INTO documents_grams(rowid, title, content, tags) "
          "SELECT rowid, title, content, tags FROM documents_fts WHERE rowid >= ? AND rowid <= ? UNION ALL "
          "SELECT rowid, title, content, tags FROM documents_fts WHERE rowid BETWEEN ? AND ?",
          {next, last, PieceRowid(static_cast<uint64_t>(next), 1),
           PieceRowid(static_cast<uint64_t>(last), kMaxPieces)});
      if (!r.ok()) return r.error();
    }
    filled = count < batch;
    if (filled) {
      if (Error e = MarkFtsMergeDue(db)) return e;
    }
    return ExecError(db.Exec("UPDATE index_fill SET next_id = ? WHERE name = 'documents_grams'",
                             {filled ? kIndexFilled : last + 1}));
  });
  if (err) return err;
  return filled;
}

namespace {

Result<std::vector<FtsHit>> SearchFTSIn(Database& db, std::string_view query, const std::vector<std::string>& terms,
                                        int limit, const Context* ctx) {
  std::vector<std::string> one;
  if (terms.empty()) one.emplace_back(query);
  const std::vector<std::string>& list = terms.empty() ? one : terms;

  std::string match;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) match += " OR ";
    match += FtsQueryPhrase(list[i]);
  }
  std::vector<FtsHit> hits;
  std::unordered_set<int64_t> seen;
  const bool phrase_first = list.size() > 1 || list[0] != query;
  // First whether any document matches at all, unranked: FTS5 prepares a
  // new statement for each ranked query, which costs more than the lookup,
  // so a word no document holds (a typo, or a part of a word) goes on to
  // the scan without it. Failing, the ranked queries run and report.
  bool any = false;
  Error probe_err = db.Read(
      kMatchAnySQL, {phrase_first ? FtsQueryPhrase(query) + " OR " + match : match},
      [&](const DbRow&) {
        any = true;
        return Error();
      },
      ctx);
  if (ctx != nullptr && ctx->Done()) return ctx->Err();
  if (probe_err) any = true;
  // The documents holding the query as typed come first: over the OR of
  // its words, bm25 lets a frequent word outweigh the whole phrase. A query
  // that is its only term needs one query.
  if (any && phrase_first) {
    Error err = db.Read(
        kSearchSQL, {FtsQueryPhrase(query), limit},
        [&](const DbRow& row) {
          // A document of several pieces once, by its best.
          if (static_cast<int>(hits.size()) < limit && seen.insert(row.Int(0)).second) hits.push_back(ReadHit(row));
          return Error();
        },
        ctx);
    // Its error is not reported (the scan below stands in for it), unless
    // the caller has gone.
    if (ctx != nullptr && ctx->Done()) return ctx->Err();
    (void)err;
  }
  // As many more as the phrase found, so that the list fills up.
  const size_t phrase_hits = hits.size();
  const int or_limit = limit + static_cast<int>(phrase_hits);
  Error match_err;
  if (any) {
    match_err = db.Read(
        kSearchSQL, {match, or_limit},
        [&](const DbRow& row) {
          if (static_cast<int>(hits.size()) < limit && seen.insert(row.Int(0)).second) hits.push_back(ReadHit(row));
          return Error();
        },
        ctx);
  }
  if (ctx != nullptr && ctx->Done()) return ctx->Err();
  if (match_err) hits.resize(phrase_hits);
  if (!hits.empty()) return hits;
  // The tokenizer finds Han text wherever it stands (see fts_tokenizer.h):
  // when every term is Han text alone, the scan could find nothing the
  // match did not.
  if (!match_err && std::all_of(list.begin(), list.end(), [](const std::string& t) { return IsHanText(t); })) {
    return hits;
  }
  return SearchFTSScan(db, list, limit, ctx);
}

}  // namespace

Result<std::vector<FtsHit>> SearchFTS(Database& db, std::string_view query, const std::vector<std::string>& terms,
                                      int limit, const Context* ctx, AbsentWords* absent) {
  // Its statements read one state of the index, and start reading once.
  std::optional<Result<std::vector<FtsHit>>> out;
  Error err = db.ReadTogether([&] {
    std::optional<std::string> version, key;
    if (absent != nullptr) {
      if (Result<std::string> v = FullTextVersion(db); v.ok()) {
        version = std::move(*v);
        key = AbsentWords::Key(query, terms);
        if (absent->Has(*version, *key)) {
          out.emplace(std::vector<FtsHit>{});
          return Error();
        }
      }
    }
    out.emplace(SearchFTSIn(db, query, terms, limit, ctx));
    if (version && out->ok() && (*out)->empty()) absent->Add(*version, *key);
    return Error();
  });
  if (err) return err;
  return std::move(*out);
}

Result<GramRows> ReadGramRows(Database& db, std::string_view term, size_t cap, const Context* ctx) {
  GramRows out;
  const std::vector<std::string> grams = GramTerms(term);
  std::vector<int64_t> known, rows, both;
  bool have = false;  // some gram's whole list read
  for (const std::string& gram : grams) {
    rows.clear();
    ++out.statements;
    Error err = db.Read(
        kGramRowsSQL, {gram, static_cast<int64_t>(cap) + 1},
        [&](const DbRow& row) {
          rows.push_back(row.Int(0));
          return Error();
        },
        ctx);
    if (err) return err;
    out.visited += static_cast<int64_t>(rows.size());
    if (rows.size() > cap) continue;
    std::sort(rows.begin(), rows.end());
    if (have) {
      both.clear();
      std::set_intersection(known.begin(), known.end(), rows.begin(), rows.end(), std::back_inserter(both));
      known.swap(both);
    } else {
      known.swap(rows);
      have = true;
    }
    // Held nowhere: no later gram can bring a row back.
    if (known.empty()) break;
  }
  if (have) out.rows = std::move(known);
  return out;
}

Result<std::vector<FtsHit>> SearchFTSScan(Database& db, const std::vector<std::string>& terms, int limit,
                                          const Context* ctx) {
  std::vector<FtsHit> hits;
  if (terms.empty()) return hits;
  // Without an expression (a term the index cannot tell) every document is
  // scored. With one, the documents it names are listed first: a word that
  // no document holds (the common case here, after a full-text match that
  // found nothing) ends there, without the scoring statement.
  const std::optional<std::string> match = GramMatchAny(terms);
  std::string rows;
  if (match) {
    // Each term's rare grams first (ReadGramRows); the index intersects
    // the whole expression only for the terms made of common grams alone.
    std::set<int64_t> found;
    std::vector<std::string> common;
    for (const std::string& t : terms) {
      Result<GramRows> read = ReadGramRows(db, t, kGramProbeRows, ctx);
      if (!read.ok()) return read.error();
      if (read->rows) {
        found.insert(read->rows->begin(), read->rows->end());
      } else {
        common.push_back(t);
      }
    }
    const std::optional<std::string> rest = GramMatchAny(common);
    std::vector<DbArg> rest_args;
    if (rest) rest_args.emplace_back(*rest);
    Error err = db.Read(
        rest ? kScanCandidatesSQL : kUnindexedRowsSQL, std::span<const DbArg>(rest_args),
        [&](const DbRow& row) {
          found.insert(row.Int(0));
          return Error();
        },
        ctx);
    if (err) return err;
    if (found.empty()) return hits;
    for (int64_t id : found) {
      rows += rows.empty() ? '[' : ',';
      rows += std::to_string(id);
    }
    rows += ']';
  }
  std::vector<std::string> patterns;
  patterns.reserve(terms.size());
  for (const std::string& t : terms) patterns.push_back(LikeContains(t));
  std::vector<DbArg> args;
  args.reserve(patterns.size() * 3 + 2);
  for (const std::string& p : patterns) {
    args.emplace_back(p);
    args.emplace_back(p);
    args.emplace_back(p);
  }
  if (match) args.emplace_back(rows);
  args.emplace_back(limit);
  Error err = db.Read(
      FallbackSQL(terms.size(), match.has_value()), std::span<const DbArg>(args),
      [&](const DbRow& row) {
        FtsHit h = ReadHit(row);
        h.score = row.Int(6);
        hits.push_back(std::move(h));
        return Error();
      },
      ctx);
  if (err) return err;
  return hits;
}

}  // namespace qel
