// Moving, renaming and deleting the documents and folders of the document
// area, and creating and deleting folders.
//
// Each is one file-system operation; around it everything that names the
// entry by path is kept in step: the documents rows (ids stay, so links,
// chunks and full-text rows follow), the recent list, the folder order
// files, the favourites, the tag sidecars and the version history. Only the
// checks and the database rewrite fail the caller once the entry has moved
// on disk; the other stores log their failures.
//
// No lock of its own: concurrent moves of overlapping entries race and the
// file system decides which rename wins.
#ifndef QEL_SERVICE_DOCUMENTS_DOCMOVE_H_
#define QEL_SERVICE_DOCUMENTS_DOCMOVE_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "service/documents/linkrewrite.h"

namespace qel {

struct VaultSession;

// The outcome of a move or a rename: `path` (vault-relative, "/") is set
// once the entry has its new place on disk, also when a later step failed;
// `links`, after a move that went through, the documents whose links to
// the entry were rewritten and those skipped (linkrewrite.h).
struct MoveResult {
  std::string path;
  Error err;
  LinkRewriteOutcome links = {};
};

// Moves the entry `src` (inside personal/post) into the folder `dst_dir`
// (personal/post or below), keeping its name, which must be a valid new
// entry name there (ValidateNewEntryName, CheckNoCaseTwin). Never replaces
// an entry. Both this and RenameEntry then rewrite, in the files, the links
// of other documents that named the entry (linkrewrite.h).
MoveResult MoveEntry(const VaultSession& session, std::string_view src, std::string_view dst_dir);
// Gives the entry `src` (inside personal/post) the name `new_name`
// (trimmed; ".md" appended for a file when missing; then checked by
// ValidateNewEntryName). A change of letter case only is allowed for the
// very same file, and no sibling may hold the name in another case
// (CheckNoCaseTwin); nothing is replaced.
MoveResult RenameEntry(const VaultSession& session, std::string_view src, std::string_view new_name);

// Points the rows of `old_path` (or, for a folder, of every document below
// it) at `new_path`, in one transaction.
Error rewriteDocPaths(const VaultSession& session, std::string_view old_path, std::string_view new_path, bool folder);

// Creates the folder and its parents (0755); an existing folder is fine.
// Only inside personal/post or system, at a canonical path whose last
// element is a valid new entry name (ValidateNewEntryPath); the folders it
// makes are checked by CheckNewEntries.
Error CreateDir(const VaultSession& session, std::string_view path);
// Deletes an empty folder inside personal/post or system (never personal
// or system themselves).
Error DeleteDir(const VaultSession& session, std::string_view path);
// Moves a document into the trash with a trash row holding its title,
// size, summary and tags, and drops its row, links, chunks, recent entry,
// favourite and tag sidecar. Only inside personal/post or system. A file
// that has already vanished still has its index cleaned.
Error DeleteDoc(const VaultSession& session, std::string_view path);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCMOVE_H_
