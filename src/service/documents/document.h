// Reading, saving and indexing the Markdown documents of a vault.
//
// The file is the truth; the documents row, its full-text row and its
// outgoing links are an index of it. Every way of indexing a text goes
// through indexDocContent: a save, EnsureDocIndexed after a rename, the
// reconciliation and the rebuild. Nothing here makes AI-derived data: an
// indexing only leaves a changed document due for the metadata worker.
//
// Each call works on the vault session it is given, so a request keeps the
// vault and database it started with across a vault switch. Calls keep no
// state between them but what a save found a file to hold (see SaveDoc).
// Saves of one document run one at a time; saves of different documents
// run in parallel. Every row records the size and modification time of the
// file its text was read from, so a vault open can tell the files that
// changed since (see RecheckDocIndexed).
#ifndef QEL_SERVICE_DOCUMENTS_DOCUMENT_H_
#define QEL_SERVICE_DOCUMENTS_DOCUMENT_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/document.h"
#include "service/documents/doclink.h"
#include "service/documents/revision.h"
#include "service/vault/vault_session.h"

namespace qel {

struct DocContent {
  std::string content;          // the file's bytes
  std::optional<Document> doc;  // the row, when the path is indexed
  std::string revision;         // of `content` (service/documents/revision.h)
};

// The text of the document at `path` (as sent) and its row, if any.
// Errors: the path rule's, "非法路径: %s" for a path that leads out of the
// vault through a symbolic link, "读取文件失败: %w" when the file cannot be
// read, and the database's (a missing row is none, not an error).
Result<DocContent> GetDoc(const VaultSession& session, std::string_view path);

// Saves the whole new text of the document at `path` (as sent) and indexes
// it. Only a ".md" file none of whose path elements begins with "." is
// written, so a save never reaches the database, the trash, the versions or
// any hidden folder ("只能保存不在隐藏目录中的 .md 文件: %s"). When the row and
// the file on disk both already hold this text, nothing at all is done.
// That the file holds it is known without reading it when an earlier save
// read it holding this text (of the same size and fingerprint) and it
// still has the same inode, size, change and modification times, checked
// safely after its last change.
// Otherwise the old text is offered to the version history, missing
// folders are created ("创建目录失败: %w"), the file is replaced atomically
// ("写入文件失败: %w"), the recent list is told, and the text is indexed:
// its row and links at once, its full-text row after the reply (see
// service/documents/fts_due.h), unless the session has no owner of its
// state.
// Once the file is replaced the save has succeeded: an indexing that fails
// then (the vault was closed meanwhile, say) is only logged, and the next
// vault open finds the row out of line with its file and indexes it.
// Another save of the same document waits for this one to end.
Error SaveDoc(const VaultSession& session, std::string_view path, std::string_view content);
// SaveDoc of a text made from the file's revision `base`, when given:
// under the document's save lock the file must still hold that revision,
// else nothing is written and the error is ErrRevisionConflict (the reply
// carries the file's current revision). A file that holds this very text
// already is no conflict. The base "none" is a creation: its path must be
// canonical with a valid new entry name (ValidateNewEntryPath), the
// entries it makes pass CheckNewEntries (no name in another case beside
// them), and anything at that path refuses it with ErrEntryExists. The revision of a
// successful save is that of the text.
SavedRevision SaveDocRevision(const VaultSession& session, std::string_view path, std::string_view content,
                              std::optional<std::string_view> base);

// The current revision of the document file at `path` (as sent): "none"
// when nothing is there. Errors as GetDoc's.
Result<std::string> DocRevision(const VaultSession& session, std::string_view path);

// What an indexing of many documents at once leaves to its caller, to be
// written for all of them together: the full-text rows (with SyncFTSRows,
// in the transaction of the indexing) and the links (with SyncLinksOfDocs,
// once every document is indexed).
struct IndexBatch {
  std::vector<FtsRow> fts_rows;
  std::vector<PendingDocLinks> links;
};

// Indexes the file already on disk at `path` (as sent), even when its text
// is unchanged, and returns the document id. The file is read while the
// database is held, so a save racing with this still leaves the row
// describing the file. Errors as GetDoc's (a file that is not a regular
// one cannot be read) and those of indexDocContent. With `batch`, as
// indexDocContent.
Result<uint64_t> EnsureDocIndexed(const VaultSession& session, std::string_view path, IndexBatch* batch = nullptr);

// A document file read and parsed ahead of its indexing: what
// EnsureDocIndexed works out before it writes the row, made without the
// database (so on any thread, many at once), and the file as it stood
// just before the read.
struct PreparedDoc {
  std::string rel;                   // canonical, as CheckVaultPath gives it
  std::string full;                  // empty when `error` is set
  Error error;                       // as EnsureDocIndexed's, when it cannot be indexed
  std::string text;                  // the file's bytes
  std::string hash;                  // HashContent(text)
  std::string title;                 // extractTitle
  std::vector<std::string> targets;  // extractLinkTargets
  struct stat st {};                 // of the file read
  int64_t read_at = 0;               // WallClockNs() just before the read
};

// Reads the document file at `path` (as sent) for IndexPreparedDoc.
PreparedDoc PrepareDocFile(const VaultSession& session, std::string_view path);

// Indexes `doc` as EnsureDocIndexed indexes its file, with `batch` as
// indexDocContent. Under the database the file is looked at once more: one
// that changed since it was read (another file, size, modification or
// change time: a save meanwhile) is read again there, as EnsureDocIndexed
// reads it, so the row still holds what the file holds.
Result<uint64_t> IndexPreparedDoc(const VaultSession& session, PreparedDoc&& doc, IndexBatch* batch);

// True when `row` is known to describe its file as `st` (its stat) finds
// it: the same size and modification time, recorded when the text was
// read well after that time. False means the file must be read to tell.
bool FileMatchesRow(const DocFileStamp& row, const struct stat& st);

// Reads the file of `row` (a row as listed a moment ago) and compares it
// with the row: the same text only records the file's size and time as
// checked now (false); another text is indexed as EnsureDocIndexed does
// (true). Errors as EnsureDocIndexed's.
Result<bool> RecheckDocIndexed(const VaultSession& session, const Document& row, IndexBatch* batch = nullptr);

// Writes the row of the canonical path `rel_path` for `text` and a file of
// `file_size` bytes (title, category, hash; summary, tags and derived hashes
// kept from the old row), replaces its full-text row, its outgoing links
// and, for a first indexing, reconnects the links that name it; marks it for
// the metadata worker when its derived data is out of date. Returns the id.
// Errors: "更新数据库索引失败: %w", "同步全文索引失败: %w"; link failures
// are only logged. With `batch` the full-text row and the links are left
// there instead, for the caller to write (an indexing of many documents at
// once).
Result<uint64_t> indexDocContent(const VaultSession& session, std::string_view rel_path, std::string_view text,
                                 int64_t file_size, IndexBatch* batch = nullptr);

// The tags the full-text row holds: the manual tags, then the AI tags, each
// list read by splitTags, case-insensitive repeats dropped (the first
// written form wins), joined with ",".
std::string MergeDocTags(std::string_view manual_tags, std::string_view ai_tags);
// The same as a list: a document's merged tag list.
std::vector<std::string> mergedTagList(std::string_view manual_tags, std::string_view ai_tags);
std::vector<std::string> mergedTagList(const Document& doc);

// A stored tag text as a list: full-width commas "，" read as ",", split at
// ",", each part trimmed, empty parts dropped.
std::vector<std::string> splitTags(std::string_view tags);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCUMENT_H_
