// Bringing the document index in line with the files at vault open, and the
// index rebuild.
//
// Rows whose file has gone (orphans) are matched to Markdown files that
// have no row, by content hash, else by a file name that only one of those
// files has; a match keeps the row's id (links, chunks, summary, tags) and
// its tag sidecar follows it. Files still without a row are indexed. Rows
// that match nothing stay and are logged. A row whose file changed since
// its text was read (another size or modification time, or a time too
// close to the read to tell, when the text itself decides) is indexed
// again, so every row describes the file on disk.
#ifndef QEL_SERVICE_DOCUMENTS_RECONCILE_H_
#define QEL_SERVICE_DOCUMENTS_RECONCILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

struct RecentDoc;
struct SidecarListing;

struct ReconcileCounts {
  int repaired = 0;
  int indexed = 0;
  int unresolved = 0;
  int reindexed = 0;  // rows whose file held another text
};

// One pass over the rows and the disk; every failure is logged and skipped.
// A cancelled context ends it at the next check (zeros before the matching
// starts, the counts so far after).
// With `sidecars`, the tag sidecars of the folders its walk read, and the
// rows that may have one (SidecarListing::NoteRows), are left there when
// the pass changed nothing on disk or in the rows (else it is left empty).
// With `recent`, a walk that was not cut short leaves there the entries of
// the recent list (as scanRecentDocs finds them, in walk order).
// The rows are read on a thread of the pass's own: never call it inside a
// transaction of the vault's database, which that thread would wait for.
ReconcileCounts reconcileIndex(const Context& ctx, const VaultSession& session, SidecarListing* sidecars = nullptr,
                               std::optional<std::vector<RecentDoc>>* recent = nullptr);

// A Markdown file without a row.
struct diskFile {
  std::string rel;   // vault-relative, "/" separators
  std::string hash;  // content hash of its text
};

// Re-indexes the document at `path` from disk, clears its derived hashes and
// hands it to the metadata worker (1); with an empty path reconciles the
// index, clears every row's derived hashes, starts the stale sweep and the
// synonym-map rebuild (DocumentsHooks, service/documents/hooks.h) in the
// background and returns the number of rows due.
Result<int> RebuildIndex(const VaultSession& session, std::string_view path);

// The boot step: reconcileIndex on the pipeline's session, logged.
void ReconcileIndexStep(const BootJob& job, SidecarListing* sidecars = nullptr,
                        std::optional<std::vector<RecentDoc>>* recent = nullptr);
// Takes the documents the substring index lacks (a vault indexed before it
// existed) into it, a batch at a time.
void FillSubstringIndexStep(const BootJob& job);
// Merges the full-text tables' segments into one each when a bulk load or
// the fill left them many (MergeFtsSegments), a step a transaction.
void MergeFullTextStep(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_RECONCILE_H_
