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

// What a document's stored links were made from (the row's links_hash,
// tables doc_link_sources and doc_link_keys): the content hash of the text
// they were extracted from; names_seq, the position in the log of document
// names (doc_name_changes, filled by triggers on documents: the names every
// inserted or deleted row had, and the old and new names of every row
// whose title or path changed) up to which the names they were resolved
// against are known; the key (LinkTargetKey) of every target of that text,
// resolved or not; and a hash of its raw targets in order. A target
// resolves only to documents whose names give its key (DocNameKeys of
// service/documents/doclink.h), so a change of names can move only the
// links of the documents with one of its keys.
struct LinkSource {
  std::string text_hash;
  int64_t names_seq = 0;
  std::vector<std::string> keys;  // sorted, distinct, none empty
  std::string targets_hash;       // TargetsHash of the raw targets
};
// A hash of raw link targets in their order.
std::string TargetsHash(const std::vector<std::string>& targets);
// The source of links made from a text of hash `text_hash` with these raw
// targets, resolved against the names known at `names_seq`.
LinkSource LinkSourceOf(std::string text_hash, int64_t names_seq, const std::vector<std::string>& targets);

// One entry of the log of document names.
struct DocNameChange {
  int64_t seq = 0;
  std::string title;
  std::string rel_path;
};

// In one transaction: deletes every row of `src_doc_id`, then inserts each
// link in order with its id cleared, its source set and the key of its
// target, and records `source` (without one, the record is dropped: the
// next link sweep makes the links again). On the first failing step
// everything is rolled back and the old links stay.
Error ReplaceDocLinks(Database& db, uint64_t src_doc_id, const std::vector<DocLink>& links,
                      const LinkSource* source = nullptr);
// The same for the documents `src_doc_ids` at once: every row of each is
// deleted, then `links` are inserted in order, each from its SrcDocID;
// `sources` is empty or holds one source per document, in the same order.
Error ReplaceLinksOfDocs(Database& db, std::span<const uint64_t> src_doc_ids, const std::vector<DocLink>& links,
                         std::span<const LinkSource> sources = {});
// The position of the newest entry of the log of names (0 before the first).
Result<int64_t> ReadDocNamesSeq(Database& db);
// The documents, by id, whose links were not made from the text of their
// row (never, or from another text).
Result<std::vector<uint64_t>> ListDocsLinksDue(Database& db);
// Records that the stored links of `doc_id` were made from the text of
// hash `text_hash` (its row is written only when it said otherwise).
Error MarkLinksMadeFrom(Database& db, uint64_t doc_id, std::string_view text_hash);
// What the stored links of a document were made from, as recorded: the
// position in the log of names they were resolved at and the TargetsHash
// of their raw targets. None without a record.
struct StoredLinkSource {
  int64_t names_seq = 0;
  std::string targets_hash;
};
Result<std::optional<StoredLinkSource>> ReadStoredLinkSource(Database& db, uint64_t doc_id);
// The entries of the log of names, oldest first, after those that every
// document with link targets has seen.
Result<std::vector<DocNameChange>> ListDocNameChanges(Database& db);
// The documents with a link target of key `key` whose links were resolved
// before entry `seq` of the log of names.
Result<std::vector<uint64_t>> ListDocsLinkingByKey(Database& db, std::string_view key, int64_t seq);
// Drops the entries of the log of names up to `upto`.
Error ForgetDocNameChanges(Database& db, int64_t upto);
// Drops what the links of `doc_id` were made from: the next sweep makes them again.
Error ForgetLinkSource(Database& db, uint64_t doc_id);
Error DeleteLinksBySrc(Database& db, uint64_t src_doc_id);
// Every row pointing at `target_doc_id` becomes unresolved (raw text kept).
Error NullifyLinksToTarget(Database& db, uint64_t target_doc_id);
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
// The distinct documents (id, rel_path and content_hash; other fields
// empty), by id, with a link to the document at `path` or, for a
// `folder`, to a document below it; and those of the entry with a link
// out of it. Through the indexes of paths and link ends.
Result<std::vector<Document>> ListDocsLinkedWith(Database& db, std::string_view path, bool folder);
// id, title and rel_path of every document (other fields empty), by id.
Result<std::vector<Document>> ListDocRefs(Database& db);
// id, title and rel_path (other fields empty), by id, of every document a
// target of one of `keys` (LinkTargetKey) may name: whose file name is a
// key, a key with ".md" or a key without it, or whose title's last path
// element (kDocTitleNameSQL) is a key. Letters compare without their case
// in ASCII only. Through the indexes of those names, so a few keys cost a
// few lookups whatever the vault holds.
Result<std::vector<Document>> ListDocRefsByNameKeys(Database& db, const std::vector<std::string>& keys);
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
// The path pairs of the resolved links that leave one of the documents
// `from` (by id), but self links, one per row; read through the index of
// the source, so a few documents cost a few lookups whatever the vault holds.
Result<std::vector<ResolvedLink>> ListResolvedLinks(Database& db, const std::vector<uint64_t>& from);

}  // namespace qel

#endif  // QEL_MODELS_DOCLINK_H_
