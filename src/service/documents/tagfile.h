// The manual tags of a document: a sidecar file beside it is the truth,
// the documents row's manual_tags column ("a,b") a copy that the search and
// the full-text row read.
//
// The sidecar of personal/post/a/Plan.md is personal/post/a/.Plan.md.tags.json:
// a JSON array of the tags in the user's order, written through the atomic
// state-file writer; setting no tags deletes it. Its name begins with ".",
// so the tree and the scans never show it.
//
// No lock: the sidecar is replaced atomically, and two concurrent settings
// of one document may end with the sidecar of one and the column of the
// other until the next vault open makes the column follow the sidecar.
#ifndef QEL_SERVICE_DOCUMENTS_TAGFILE_H_
#define QEL_SERVICE_DOCUMENTS_TAGFILE_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace qel {

struct DocFileStamp;
struct Document;
struct VaultPaths;
struct BootJob;
struct VaultSession;

// Whether a folder entry's name is that of a sidecar.
bool IsTagSidecarName(std::string_view name);

// The sidecar names of folders (by vault-relative folder), each from one
// whole listing of its folder. An open's reconciliation reads every folder
// anyway and leaves what it saw here for ReconcileDocTags, which lists the
// folders it does not find here itself. Any thread may add a folder.
struct SidecarListing {
  void Add(std::string folder, std::unordered_set<std::string> names);
  // The folder's names, or null when it was not listed; valid until the
  // folder is added again or the listing cleared.
  const std::unordered_set<std::string>* Find(std::string_view folder) const;
  // Notes, of every row of the index (ID and RelPath), those whose sidecar
  // may be there (its folder's listing holds it): with the rows that hold
  // manual tags they are all the rows ReconcileDocTags has to look at.
  // Notes nothing when a row's folder was not listed.
  void NoteRows(const std::vector<DocFileStamp>& rows);
  // The rows NoteRows found (in id order), or null when it noted none.
  const std::vector<uint64_t>* RowsToLookAt() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::string>> folders_;
  std::optional<std::vector<uint64_t>> rows_;
};

// The sidecar's file-system path for the canonical path `rel_path`.
std::string docTagsSidecarPath(const VaultPaths& paths, std::string_view rel_path);

// The sidecar's tags (empty when there is none); read and parse errors are
// returned.
Result<std::vector<std::string>> readDocTagsSidecar(const VaultSession& session, std::string_view rel_path);
// Writes the sidecar of the document at the canonical path `rel_path` with
// `tags`, or deletes it for an empty list.
Error writeDocTagsSidecar(const VaultSession& session, std::string_view rel_path, const std::vector<std::string>& tags);
// Deletes the sidecar; a missing one is fine.
Error removeDocTagsSidecar(const VaultSession& session, std::string_view rel_path);
// Moves the sidecar along with its document (nothing when there is none).
Error moveDocTagsSidecar(const VaultSession& session, std::string_view old_rel, std::string_view new_rel);

// The tags as stored: trimmed, empty ones dropped, a tag equal to an
// earlier one when both are lower-cased dropped, at most the first 20.
std::vector<std::string> normalizeManualTags(const std::vector<std::string>& tags);

// Sets the manual tags of the indexed document at `path` (as sent): the
// sidecar, then the column, then the full-text row. Does not mark the
// document for the metadata worker.
Error SetManualTags(const VaultSession& session, std::string_view path, const std::vector<std::string>& tags);

// The open-time migration of the tags into sidecars, on `session` (and,
// MigrateDocTagsToFiles, on the current vault): writes the sidecar of every
// row whose column holds tags and whose sidecar is missing, the column's
// tags as they are. The first write error ends it.
Error migrateDocTagsToFiles(const VaultSession& session);
Error MigrateDocTagsToFiles();
// The boot step that reads the sidecars back into the rows; `listed`, when
// given, holds folders listed already (see SidecarListing).
void ReconcileDocTags(const BootJob& job, const SidecarListing* listed = nullptr);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_TAGFILE_H_
