// Link records (table "doc_links"): the outgoing links of every document,
// one row per linked document or unresolved target, and the queries over
// them. What counts as a link and how a target resolves is
// service/documents/doclink.h; these operations only store and read rows.
//
// Links name documents by id, so they follow moves and renames of either
// side. A row whose target was deleted keeps its raw text with a null
// target, so that a document created later under that name can take it.
// Each row also keeps a key of its target (LinkTargetKey), so that the rows
// a new document may take are found through an index rather than by
// reading every unresolved row.
#ifndef QEL_MODELS_DOCLINK_H_
#define QEL_MODELS_DOCLINK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"
#include "models/document.h"

namespace qel {

struct DocLink {
  static constexpr std::string_view TableName() { return "doc_links"; }

  uint64_t ID = 0;
  uint64_t SrcDocID = 0;
  std::optional<uint64_t> TargetDocID;  // none while unresolved
  std::string TargetRaw;                // the target as written in the text
  TimeValue CreatedAt;                  // set on insert
};

// A document that links to another (a query result).
struct BacklinkDoc {
  uint64_t DocID = 0;
  std::string Title;
  std::string RelPath;
};

// The paths of both ends of a resolved link (a query result).
struct ResolvedLink {
  std::string SrcRel;
  std::string TargetRel;
};

// A raw target as a document name: trimmed, cut at "#" or "?",
// percent-decoded (kept as it is when that fails), "\" turned into "/",
// one leading "./" and then one leading "/" removed. Empty when it names no
// document.
std::string normalizeLinkTarget(std::string_view raw);

// The key of a raw target (column target_key): the last path element of
// its normalised form, lower-cased. Every target that names a document in
// any way has one of the keys that service/documents/doclink.h derives from the
// document's path and title.
std::string LinkTargetKey(std::string_view raw);

// In one transaction: deletes every row of `src_doc_id`, then inserts each
// link in order with its id cleared, its source set and the key of its
// target. On the first failing step everything is rolled back and the old
// links stay.
Error ReplaceDocLinks(Database& db, uint64_t src_doc_id, const std::vector<DocLink>& links);
// The same for the documents `src_doc_ids` at once: every row of each is
// deleted, then `links` are inserted in order, each from its SrcDocID.
Error ReplaceLinksOfDocs(Database& db, std::span<const uint64_t> src_doc_ids, const std::vector<DocLink>& links);
Error DeleteLinksBySrc(Database& db, uint64_t src_doc_id);
// Every row pointing at `target_doc_id` becomes unresolved (raw text kept).
Error NullifyLinksToTarget(Database& db, uint64_t target_doc_id);
Result<std::vector<DocLink>> ListDanglingLinks(Database& db);
// True when some row is unresolved.
Result<bool> HasDanglingLinks(Database& db);
// The unresolved rows whose target key is one of `keys`, by id.
Result<std::vector<DocLink>> ListDanglingLinksByKeys(Database& db, const std::vector<std::string>& keys);
// Gives every row without a target key its key (rows written before the
// column existed); part of the schema migration.
Error FillLinkTargetKeys(Database& db);
// Points the rows `link_ids` at `target_doc_id`, in one statement.
Error ResolveDanglingLinks(Database& db, const std::vector<uint64_t>& link_ids, uint64_t target_doc_id);
// The distinct documents linking to `target_doc_id`, most recently updated
// first; at most `limit` when limit > 0.
Result<std::vector<BacklinkDoc>> ListBacklinks(Database& db, uint64_t target_doc_id, int limit);
// id, title and rel_path of every document (other fields empty), by id.
Result<std::vector<Document>> ListDocRefs(Database& db);
// The content hash of each of `ids` that has a row.
Result<std::unordered_map<uint64_t, std::string>> ListContentHashes(Database& db, std::span<const uint64_t> ids);

// Where the id, title and path of the documents stand on one connection:
// `changes` counts the rows inserted or deleted and the titles and paths
// changed (temporary triggers of the connection count them, so every
// writer is seen), `rollbacks` the rollbacks that may have undone some. A
// copy of ListDocRefs is still right while both are what they were when it
// was read.
struct DocRefsVersion {
  int64_t changes = 0;
  uint64_t rollbacks = 0;
  // The id of the row whose insert was the last change counted; 0 when that
  // change was no insert.
  uint64_t inserted = 0;
  bool operator==(const DocRefsVersion&) const = default;

  // True when the one change since `earlier` is the insert of `inserted`:
  // a copy read at `earlier` plus that row is right for this version.
  bool OneInsertSince(const DocRefsVersion& earlier) const {
    return inserted != 0 && rollbacks == earlier.rollbacks && changes == earlier.changes + 1;
  }
};
// Sets up the counting on first use on a connection.
Result<DocRefsVersion> ReadDocRefsVersion(Database& db);
// The path pairs of every resolved link but self links, one per row.
Result<std::vector<ResolvedLink>> ListResolvedLinks(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_DOCLINK_H_
