// Document records (table "documents") and the full-text table
// "documents_fts": lookups, lists, writes, and the full-text row and search.
//
// The operations are thin: they decide nothing about when they run; the
// document services, the metadata worker and the trash call them. Errors of
// the database come back as they are; a missing row is ErrRecordNotFound()
// for the lookups, and an update that matches no row is not an error.
#ifndef QEL_MODELS_DOCUMENT_H_
#define QEL_MODELS_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/absent_words.h"
#include "models/db.h"

namespace qel {

struct Document {
  static constexpr std::string_view TableName() { return "documents"; }

  uint64_t ID = 0;
  std::string Title;
  std::string RelPath;   // vault-relative, "/" separators; unique
  std::string Category;  // an insert stores "" as "personal", the column default
  int64_t FileSize = 0;
  std::string Tags;         // AI tags, comma-separated
  std::string ManualTags;   // tags set by the user
  std::string Summary;      // AI summary
  std::string ContentHash;  // lower-case hex SHA-256 of the file's text
  // Content hash the summary and tags were made for, "cooldown:<n>:<hash>"
  // or "permanent:<hash>"; empty = due. Not sent in JSON.
  std::string MetaHash;
  // "v3:" + the content hash whose chunks were embedded; empty = due. Not
  // sent in JSON.
  std::string VecHash;
  TimeValue CreatedAt;  // written once, on insert
  TimeValue UpdatedAt;  // every write of the row
  // The file as it stood when its text was read for this row: its
  // modification time (nanoseconds since the epoch; 0 when unknown), and
  // when it was known to hold the row's text (FileChecked, read no earlier
  // than the file's times were taken). A file of FileSize bytes and this
  // modification time holds that text, unless it was written again within
  // the same tick of the file system's clock: which only a FileChecked
  // well after FileMtime rules out. Not sent in JSON.
  int64_t FileMtime = 0;
  int64_t FileChecked = 0;
};

// --- Lookups (a missing row is ErrRecordNotFound()) ----------------------------

Result<Document> FindDocByPath(Database& db, std::string_view rel_path);
Result<Document> FindDocByID(Database& db, uint64_t id);

// --- Lists (no row is an empty list) -------------------------------------------

// Rows under the folder `dir` (no trailing slash): rel_path begins with
// dir + "/", compared exactly (case and characters).
Result<std::vector<Document>> ListDocsByPrefix(Database& db, std::string_view dir);
// Every row, in id order.
Result<std::vector<Document>> ListAllDocs(Database& db);
// What a row records of its file (see Document): enough to tell whether
// the file changed since its text was read.
struct DocFileStamp {
  uint64_t ID = 0;
  std::string RelPath;
  int64_t FileSize = 0;
  int64_t FileMtime = 0;
  int64_t FileChecked = 0;
};
// Every row's DocFileStamp, in id order.
Result<std::vector<DocFileStamp>> ListDocFileStamps(Database& db);
// `ids` (of rows that exist) ordered by updated_at, newest first, then by
// id, higher first.
Result<std::vector<uint64_t>> OrderDocsByUpdate(Database& db, const std::vector<uint64_t>& ids);
// The AI tags column of every row that has AI tags, in id order.
Result<std::vector<std::string>> ListDocAITags(Database& db);
// Calls fn with the manual and the AI tags of every row that has either,
// the most recently updated first, holding no row after its call: a pass
// over the tags of a whole vault costs what its tags are, not its rows. On
// a read connection.
Error ForEachDocTags(Database& db, const std::function<void(std::string_view manual, std::string_view ai)>& fn);
// The log of tag changes (doc_tag_changes, filled by triggers on
// documents, emptied at every open): calls fn with each entry after id
// `after`, in id order: the manual and AI tags of a row, with delta 1 for a
// row that took them (inserted, or its tags changed to them) and -1 for one
// that gave them up. On a read connection.
Error ForEachDocTagChange(
    Database& db, int64_t after,
    const std::function<void(int64_t id, std::string_view manual, std::string_view ai, int delta)>& fn);
// The id of the last entry of that log; 0 when it has none.
Result<int64_t> LastDocTagChange(Database& db);
// Deletes the entries up to id `upto`.
Error ForgetDocTagChanges(Database& db, int64_t upto);
// rel_path LIKE prefix + "%" (SQLite's ASCII case folding and the wildcards
// inside `prefix` apply), newest updated_at first.
Result<std::vector<Document>> ListDocsByDir(Database& db, std::string_view prefix);
// The rows with AI or manual tags and updated_at >= since, newest
// updated_at first, then higher id first.
Result<std::vector<Document>> ListTaggedDocsSince(Database& db, const TimeValue& since);
// Rows with manual tags, in id order.
Result<std::vector<Document>> ListDocsWithManualTags(Database& db);
// Every row in id order, with ID, RelPath and ManualTags only; with
// `tagged_only`, only the rows with manual tags.
Result<std::vector<Document>> ListDocTagRefs(Database& db, bool tagged_only = false);
// from <= created_at < to, newest created_at first, then higher id first.
Result<std::vector<Document>> ListDocsCreatedBetween(Database& db, const TimeValue& from, const TimeValue& to);
// meta_hash != content_hash, or (when vectors_on) vec_hash != vec_prefix +
// content_hash.
Result<std::vector<Document>> ListDocsMetaStale(Database& db, bool vectors_on, std::string_view vec_prefix);
// The ids of the rows due for derived data, in id order: meta_hash differs
// from content_hash (when `summaries`), or vec_hash differs from
// vec_prefix + content_hash (when `vectors`). Left out are the rows whose
// meta_hash is one of `held` followed by content_hash, and, for their
// vectors, those whose vec_hash is. One pass over the table in SQL.
Result<std::vector<uint64_t>> ListDocIDsMetaDue(Database& db, bool summaries, bool vectors,
                                                std::string_view vec_prefix, const std::vector<std::string>& held);
// Rows whose full-text content contains `text` literally ("%", "_" and "\"
// are no wildcards; ASCII letters match in either case, as LIKE does).
Result<std::vector<Document>> ListDocsReferencing(Database& db, std::string_view text);

// --- Writes ----------------------------------------------------------------------

// Inserts `doc`, or, when a row with its rel_path exists, overwrites every
// column of that row but id and created_at with doc's values (empty ones
// too), in one statement. On success doc.ID, doc.CreatedAt and doc.UpdatedAt
// hold the stored values and the id is returned. An insert takes CreatedAt
// and UpdatedAt from doc when set (else now); an update sets updated_at to now.
Result<uint64_t> UpsertDoc(Database& db, Document& doc);
// The row `old` (as read in this transaction) given doc's text: writes only
// what a new text of the same title and category changes (its hash, its
// file's size, times and check, updated_at set to now), so that neither
// the other columns' indexes nor the table's id sequence are written again.
// doc takes old's id and created_at; the id is returned. With
// `links_follow` the row also records its links as made from this text
// (links_hash): the caller makes them in the same transaction, or forgets
// that record (ForgetLinkSource) when it cannot.
Result<uint64_t> UpdateDocText(Database& db, Document& doc, const Document& old, bool links_follow);
Error UpdateDocPath(Database& db, std::string_view old_path, std::string_view new_path);
// Records that the file of row `id` still held the text of `content_hash`
// with the given size and modification time, as checked at `checked`
// (nanoseconds): file_size, file_mtime and file_checked, and nothing else
// (updated_at stays). Nothing when the row's hash is no longer that one.
Error UpdateDocFileStamp(Database& db, uint64_t id, std::string_view content_hash, int64_t file_size,
                         int64_t file_mtime, int64_t checked);
// Finds the row (its error when absent), deletes its full-text row, then the
// row. Stops at the first failing step.
Error DeleteDocByPath(Database& db, std::string_view rel_path);
Error UpdateDocMeta(Database& db, uint64_t id, std::string_view summary, std::string_view tags,
                    std::string_view meta_hash);
Error UpdateManualTags(Database& db, uint64_t id, std::string_view manual_tags);
// meta_hash = "".
Error InvalidateDocMeta(Database& db, uint64_t id);
// meta_hash = vec_hash = "".
Error InvalidateDocDerived(Database& db, uint64_t id);
// meta_hash = vec_hash = "" on every row.
Error InvalidateAllDerived(Database& db);

// --- Full-text table -----------------------------------------------------------

// Replaces the full-text row of document `id`, or its pieces (delete, then
// insert, in one transaction: a failed insert leaves the old rows
// searchable). Returns the insert's error.
Error SyncFTS(Database& db, uint64_t id, std::string_view title, std::string_view content, std::string_view tags);

// A text longer than kFtsPieceBytes is indexed as several full-text rows
// of at most that many bytes, its pieces: FTS5 holds all the terms of a
// row in memory until it writes the row out, hundreds of MB for a text of
// tens of MB. The first piece is the document's own row (with the title
// and tags); the others hold their part of the text alone. Searches,
// snippets and the weighted scan take the rows of one document as one
// hit; the snippet is that of the piece that ranks best.
inline constexpr size_t kFtsPieceBytes = size_t{2} << 20;

// `text` cut into pieces of at most `max` bytes (one piece when it is no
// longer), each cut after the last line break that fits, so that a
// phrase within one line is never split. A line longer than `max` is cut
// after its last space or tab that fits, else before a character that
// fits no more (never inside one).
std::vector<std::string_view> FtsPieces(std::string_view text, size_t max);

// A full-text row as SyncFTS writes it.
struct FtsRow {
  uint64_t id = 0;
  std::string title;
  std::string content;
  std::string tags;
  // The row of a document indexed for the first time: its id is new (ids
  // are never reused), so there is no full-text row to take out first.
  bool fresh = false;
};

// SyncFTS for each row, the rows written one after another in ascending id
// order in one transaction (a savepoint inside the caller's). FTS5 writes its pending
// terms out as a new index segment at every savepoint, so SyncFTS calls
// between other writes of one transaction cost a segment (and its merges)
// per document, where this costs one per call. When any row fails, all of
// them are written again one by one with SyncFTS. Returns each row's error,
// in order.
std::vector<Error> SyncFTSRows(Database& db, const std::vector<FtsRow>& rows);

// The marks of full-text rows still to be written (table doc_fts_due):
// set for document `id`, listed (by id), cleared for `id`.
Error MarkFtsDue(Database& db, uint64_t id);
Result<std::vector<uint64_t>> ListFtsDue(Database& db);
Error ClearFtsDue(Database& db, uint64_t id);

// Settings for writing thousands of full-text rows at once, for as long as
// it lives: both full-text tables hold their segment merges (FTS5
// "automerge" 0, "crisismerge" 64: only a level of 64 segments is merged
// meanwhile) and keep up to 32 MB of pending terms before writing a segment
// ("hashsize"), and the connection checkpoints its write-ahead log every
// 10,000 pages instead of every 1,000 and keeps a page cache of 8 MiB
// instead of 32. The old values come back when it ends, and the merge of
// what was written is marked due (MergeFtsSegments does it in steps, in the
// background). Settings left by a process that died meanwhile are put back
// by RestoreFtsMergeSetting. Search results depend on none of them.
class FtsBulkLoad {
 public:
  explicit FtsBulkLoad(Database& db);
  ~FtsBulkLoad();
  FtsBulkLoad(const FtsBulkLoad&) = delete;
  FtsBulkLoad& operator=(const FtsBulkLoad&) = delete;

 private:
  Database& db_;
  int64_t automerge_ = 0;
  int64_t crisismerge_ = 0;
  int64_t hashsize_ = 0;
  int64_t wal_autocheckpoint_ = 0;
  int64_t cache_size_ = 0;  // 0: not read, left as it is
};

// Puts back the default merge setting when the bulk one was left behind.
Error RestoreFtsMergeSetting(Database& db);
// The full-text table's merge setting (4 when none is stored).
Result<int64_t> FtsAutomerge(Database& db);

// One search hit.
struct FtsHit {
  int64_t id = 0;
  std::string title;
  std::string rel_path;
  std::string category;
  std::string updated_at;  // as stored
  // From the content column, matches in <mark></mark>, cuts as "..."; empty
  // for hits of the fallback scan.
  std::string snippet;
  // Set only by the fallback scan: 3 per term in the title, 2 in the tags,
  // 1 in the content.
  std::optional<int64_t> score;
};

// Each term (or the query itself when `terms` is empty) becomes a quoted
// FTS5 phrase, joined by OR; best rank first (bm25 with the column weights
// of models/search_ranking.h), at most `limit` hits. Unless
// the query is its only term, the documents holding the query itself as
// one phrase come first (best rank first), then the others of the OR
// query, each document once. When that finds nothing or fails, the
// weighted scan (SearchFTSScan) of the terms is run instead and its result
// (or error) returned. Runs on the read connections (Database::Read); with
// `ctx`, a caller that has gone gets ctx's error soon. With `absent`, a
// search that found nothing at the index's present state is answered from
// it, and one that finds nothing is recorded there.
Result<std::vector<FtsHit>> SearchFTS(Database& db, std::string_view query, const std::vector<std::string>& terms,
                                      int limit, const Context* ctx = nullptr, AbsentWords* absent = nullptr);

// How many rows of one gram ReadGramRows reads at most in a search.
inline constexpr size_t kGramProbeRows = 1000;

// The rows the substring index names for `term`, by its rare grams: each
// gram's rows are read up to `cap` + 1, the lists of the grams held by at
// most `cap` rows are intersected, and the reading stops at the first
// empty list (the term is held nowhere). `rows` is none when every gram is
// held by more than `cap` rows, or the term has fewer than three
// characters: the index is asked for the whole expression then. A row
// named may still not hold the term (the caller checks).
struct GramRows {
  std::optional<std::vector<int64_t>> rows;
  int statements = 0;   // grams asked
  int64_t visited = 0;  // rows read
};
Result<GramRows> ReadGramRows(Database& db, std::string_view term, size_t cap, const Context* ctx = nullptr);

// The weighted scan: every document whose title, tags or content contains
// a term (LIKE, with "%", "_" and "\" literal), scored per term by the
// column weights of models/search_ranking.h (3 in the title, 2 in the tags,
// 1 in the content); best score first, then the most
// recently updated, then the lower id; at most `limit`. Only the documents
// the substring index names are read (and those it does not hold yet,
// while it is being filled); the result is that of reading them all.
Result<std::vector<FtsHit>> SearchFTSScan(Database& db, const std::vector<std::string>& terms, int limit,
                                          const Context* ctx = nullptr);

// Takes the next rows of documents_fts that the substring index lacks into
// it, at most `batch` of them, in one transaction. True once it holds them
// all (also when it did already); the fill's last batch marks a merge of
// the segments due.
Result<bool> FillGramIndex(Database& db, int batch);

// Marks the full-text tables' segments to be merged into one each (the
// "segments" row of index_fill): after a bulk load, or a fill.
Error MarkFtsMergeDue(Database& db);
// When a merge is due, merges about `pages` pages of one of the two
// full-text tables' segments, in one transaction (saves wait for no more
// than that). True once nothing is left to merge (the mark is then
// cleared), also when no merge was due.
Result<bool> MergeFtsSegments(Database& db, int pages);

}  // namespace qel

#endif  // QEL_MODELS_DOCUMENT_H_
