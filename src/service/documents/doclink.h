// Links between documents: which text of a document counts as a link, how
// a link target names a document, the outgoing links of every document (the
// records of models/doclink.h), the links waiting for a document of their
// name, the boot sweep that rebuilds them all, and the backlinks.
//
// Two kinds of link count: wiki links ([[Some note]], [[Some note|shown]])
// and Markdown links ([text](folder/other.md)); images, links inside the
// page, URLs with a scheme and anything inside a fenced code block do not.
// A target resolves against every document of the vault (never against the
// folder of the linking document): by path, by path ending, by display
// name, by title, then by file name. A link whose target is not found is
// stored unresolved with its raw text and is connected once a document of
// that name is indexed.
//
// Link maintenance never fails the operation that triggered it: callers
// log the errors these functions return. Each replacement replaces only its
// own document's rows, in one transaction. A save resolves its targets
// against the few documents whose names they may give, found through the
// indexes of names (models/doclink.h, ListDocRefsByNameKeys); nothing of
// the vault's names is kept between saves.
#ifndef QEL_SERVICE_DOCUMENTS_DOCLINK_H_
#define QEL_SERVICE_DOCUMENTS_DOCLINK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "models/doclink.h"
#include "models/document.h"

namespace qel {

class Context;
class Database;
struct BootJob;
struct VaultSession;

// The raw link targets of a document's text, in text order, duplicates
// included: on each line outside fenced code blocks first the wiki links,
// then the Markdown links.
std::vector<std::string> extractLinkTargets(std::string_view text);

enum class LinkKind { kWiki, kMarkdown };
// Calls fn for every raw target of `text` in the order extractLinkTargets
// gives them, with the kind of its link; `target` views the bytes of
// `text` it was read from (a wiki link's target trimmed, a Markdown link's
// without its title and angle brackets).
void forEachLinkTarget(std::string_view text, const std::function<void(LinkKind, std::string_view)>& fn);

// normalizeLinkTarget, a raw target as a document name, and LinkTargetKey
// are declared in models/doclink.h.

// The step of a resolution that found a target's document: its path
// (with or without ".md"), an ending of its path, its display name, its
// title, or its file name in any letter case.
enum class LinkStep { kPath, kSuffix, kDisplay, kTitle, kFileName };
struct LinkMatch {
  uint64_t id = 0;
  LinkStep step = LinkStep::kPath;
};

// The resolution index over a set of documents (id, title and path).
struct DocLookup {
  std::vector<Document> docs;  // in listing order (ascending id)
  std::unordered_map<std::string, uint64_t> byPath;
  // Path without a leading "personal/post/" and a final ".md"; the later
  // document wins.
  std::unordered_map<std::string, uint64_t> byDisplay;
  // Lower-cased trimmed title -> first document with it.
  std::unordered_map<std::string, uint64_t> byTitle;
  std::unordered_set<std::string> titleAmbig;  // titles of several documents
  // Lower-cased last path element -> every document with it.
  std::unordered_map<std::string, std::vector<uint64_t>> byBase;
  // Every ending of a path that follows one of its "/" -> the position in
  // `docs` of the first document with that ending: the path-ending step
  // without a scan of all documents.
  std::unordered_map<std::string, size_t> bySuffix;

  // The document a raw target names, if any.
  std::optional<uint64_t> resolve(std::string_view raw) const;
  // The same with the step that found it.
  std::optional<LinkMatch> match(std::string_view raw) const;
  // Adds a document after those it holds (its id above theirs).
  void add(Document doc);
};

DocLookup buildDocLookup(std::vector<Document> docs);

// What DocLookup::resolve gives for each of `raws` against every document
// of the database, found in one pass over the documents without building a
// lookup of them all (for the targets the indexes of names cannot find).
Result<std::vector<std::optional<uint64_t>>> resolveLinkTargets(Database& db, const std::vector<std::string>& raws);
// A lookup of every document of the database.
Result<DocLookup> newDocLookup(Database& db);

// Replaces the outgoing links of document `doc_id` with those of `text`:
// one row per linked document (the first raw text wins; self links left
// out) and one unresolved row per distinct normalised unknown target.
// `text_hash`, when given, is HashContent(text).
Error SyncDocLinks(const VaultSession& session, uint64_t doc_id, std::string_view text,
                   const std::string* text_hash = nullptr);

// The target keys (LinkTargetKey) of every target that resolves to `doc`
// in a lookup of that document alone; a few, without duplicates.
std::vector<std::string> DocNameKeys(const Document& doc);

// Resolves the unresolved links of other documents that name `doc`, which
// has just been indexed for the first time (or restored): those whose key
// is one of DocNameKeys(doc), each checked against a lookup of `doc` alone.
// A failure to set one link is only logged; the error of listing the links
// is returned.
Error ReconnectDanglingLinks(const VaultSession& session, const Document& doc);

// A document indexed without its links by an indexing of many documents
// at once (see IndexBatch), and what writing its links needs: kept for
// every document of a whole vault's indexing, so no more than that (the
// title and path of a new document are read again when links wait for it).
struct PendingDocLinks {
  uint64_t id = 0;
  std::string content_hash;  // of the text indexed
  // extractLinkTargets of that text, each ended by a line break (a target
  // holds none): one block instead of a string each.
  std::string targets;
  bool first_indexing = false;

  void SetTargets(const std::vector<std::string>& list);
  std::vector<std::string> TargetList() const;
};

// Writes the links of `pending`, documents indexed a moment ago, as
// SyncDocLinks and ReconnectDanglingLinks would have one by one, but in
// time linear in their number: the unresolved links already stored that
// name a newly indexed document are connected first; then, a transaction
// per batch, each document's links are resolved against one lookup of
// every document (read again only when the documents changed since) and
// written with one statement per step. A document whose row now holds
// another text (a save wrote its links meanwhile) or is gone is left alone.
// Stops when `ctx` is done: the next vault open's link sweep writes what is
// left. Failures are logged.
void SyncLinksOfDocs(const Context& ctx, const VaultSession& session, const std::vector<PendingDocLinks>& pending);

// The distinct documents that link to the document at `path`, most
// recently indexed first, at most `limit` when it is above 0. Errors: the
// path rule's and the database's. A path without a row gives no list.
Result<std::optional<std::vector<BacklinkDoc>>> Backlinks(const VaultSession& session, std::string_view path,
                                                          int limit);

// What one link sweep did: documents whose links were not made from their
// row's text, documents swept besides for a change of names since their
// links were made, and documents whose links were written.
struct LinkSweepCounts {
  int due = 0;
  int renamed = 0;
  int written = 0;
};
// The boot sweep (SweepDocLinks runs it):
// the links of each document that may come out otherwise than they are
// stored are made again from its file, those of no other. That is a
// document whose links were not made from the text of its row (a save or
// an indexing that failed or was cut short before its links were written,
// a row written without them), and one with a target of a key that a
// change of names since concerns (a document inserted, deleted, renamed or
// retitled). A vault unchanged since its last sweep reads no file. A file
// that cannot be read is skipped and swept again next time.
LinkSweepCounts sweepDocLinks(const VaultSession& session);

// The boot step that sweeps the links (sweepDocLinks).
void SweepDocLinks(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCLINK_H_
