// Links that follow a move or a rename into the files.
//
// The index keeps links resolved by document id, so they survive a move or
// a rename on their own; the texts of the linking documents would still
// name the old title or path, and a clone, another Markdown tool or an
// index rebuilt from the files would find them dangling. So a move or a
// rename of a document or folder rewrites, in every document with a link
// (in the index) to a moved document, the target of each such link that no
// longer names it where it now lies. Only the target's name changes: the
// label, a "#heading" or "?query" after it and every other byte of the
// file stay as they are (line ends and a byte-order mark included).
//
// How a link is rewritten follows how it named the document:
//   - a wiki link, or a Markdown link that resolves as this system resolves
//     targets, is kept while it still names the document by its name (a
//     link by the H1 title stays while the title stands); otherwise it gets
//     the form it had: the whole path, the display name, or as few of the
//     last elements of the new path as name the document unambiguously;
//   - a Markdown link relative to its document's folder (as other Markdown
//     tools read it) gets the new path relative to its document's folder,
//     or, when that does not resolve here, the path from the vault root.
// A moved document's own Markdown links relative to its folder are
// rewritten the same way when they point outside what moved.
// Every new target is checked to resolve to its document among the
// documents as they are after the move; one that does not is left as it
// was. With or without ".md", "./" in front and the path separator are
// kept; characters a link cannot hold are percent-encoded as resolution
// decodes them.
//
// Each rewritten file goes through the revision-checked save with the text
// it was read with as its base, after that text is stored as a version
// (whatever the time since the last one). A file that changed since it was
// read, or whose row does not describe it, is skipped and named, never
// overwritten.
#ifndef QEL_SERVICE_DOCUMENTS_LINKREWRITE_H_
#define QEL_SERVICE_DOCUMENTS_LINKREWRITE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/documents/doclink.h"

namespace qel {

struct VaultSession;

// The paths of a moved document before and after its move.
struct MovedDocPath {
  std::string before, after;
};

// What a move changed: the documents as they stood before it and as they
// stand after it, and the moved documents by id.
struct LinkMoves {
  const DocLookup* before = nullptr;
  const DocLookup* after = nullptr;
  std::unordered_map<uint64_t, MovedDocPath> moved;
};

// `text`, of the document at `src_before` (at `src_after` after the move),
// with the targets of its links to moved documents rewritten as above (and
// of its relative links, when it moved itself); the number of links
// rewritten in `*changed` when given.
std::string rewriteMovedLinks(std::string_view text, std::string_view src_before, std::string_view src_after,
                              const LinkMoves& moves, int* changed = nullptr);

// What a rewrite did: the documents (their paths after the move) whose
// links were rewritten, and those skipped because they changed elsewhere
// (or could not be read or written).
struct LinkRewriteOutcome {
  std::vector<std::string> rewritten;
  std::vector<std::string> skipped;
};

// What a move's rewrite reads before the move: the documents linking to
// the entry and those of the entry linking out of it, with their texts,
// and the lookup of the documents as they are.
struct LinkRewritePlan {
  struct Source {
    std::string path;      // before the move
    std::string text;      // as read
    std::string revision;  // of `text`
  };
  std::vector<Source> sources;
  std::unique_ptr<DocLookup> before;
  std::unordered_map<uint64_t, std::string> moved;  // id -> path before the move
  std::vector<std::string> skipped;                 // paths before the move
};

// Reads, before the entry at `src` (canonical; a `folder` or a document)
// moves, what its rewrite needs. A vault without links to it costs one
// query.
LinkRewritePlan planLinkRewrite(const VaultSession& session, const std::string& src, bool folder);
// Rewrites the links of `plan` once the entry is at `target` with its rows
// updated (and, for a rename, its title refreshed). Failures are logged and
// counted as skipped files.
LinkRewriteOutcome applyLinkRewrite(const VaultSession& session, LinkRewritePlan plan, const std::string& src,
                                    const std::string& target);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_LINKREWRITE_H_
