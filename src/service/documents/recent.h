// The recent list: the documents under personal/post, most recently
// modified first.
//
// It has no file and no table: it is a cache of the vault's owner
// (service/vault/vault_state.h), filled by a walk of the post folder (at
// vault open, on a read that finds no list, and in the background when a
// read finds it 60 seconds old) and kept current between walks by the
// patches that the document operations apply when they save, restore,
// delete, move or rename a document. It goes with the owner when the vault
// closes.
//
// The list is patched in place, under its lock, at the cost of its own
// entry (never a copy of the list), so saves do not grow slower as the
// vault grows; a reader gets a copy of the entries it asked for. Patches
// never fail; a patch from a session that is no longer the current
// vault's is dropped.
#ifndef QEL_SERVICE_DOCUMENTS_RECENT_H_
#define QEL_SERVICE_DOCUMENTS_RECENT_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"

namespace qel {

struct VaultPaths;
struct VaultSession;

struct RecentDoc {
  std::string Title;     // the indexed title, else the file name without ".md"
  std::string RelPath;   // "personal/post/....md"
  TimeValue ModifiedAt;  // the file's modification time, local time
};

// The first `n` (at least 1) entries of the list, with their titles from
// the index. Walks the post folder first when there is no list; a walk
// error is returned.
Result<std::vector<RecentDoc>> ListRecentDocs(const VaultSession& session, int n);

// The walk at vault open, on a task of its own.
void WarmRecentCache(const VaultSession& session);

// The entry of the file at `rel` (vault-relative) with file information `st`.
RecentDoc RecentDocOf(std::string_view rel, const struct stat& st);
// A count raised by every patch of the list; 0 for a session that keeps
// no list. Read before a walk made elsewhere (SeedRecentCache).
uint64_t RecentChangeCount(const VaultSession& session);
// Takes what another walk of the post folder found (the open's
// reconciliation: every entry scanRecentDocs would give, in walk order)
// as the list, unless the list was patched since `count` or is there
// already. Without `walked`, or when the list was patched, the walk is
// made on a task of its own (WarmRecentCache).
void SeedRecentCache(const VaultSession& session, uint64_t count, std::optional<std::vector<RecentDoc>> walked);

// A document was saved or restored: it takes its place in the list by its
// new modification time. Only paths under personal/post/ ending in ".md"
// with no element beginning with "." count.
void touchRecentDoc(const VaultSession& session, std::string_view rel_path, const TimeValue& mtime);
// A document was deleted.
void dropRecentDoc(const VaultSession& session, std::string_view rel_path);
// A document (or, with `folder`, everything below a folder) got a new path.
void relocateRecentPaths(const VaultSession& session, std::string_view old_path, std::string_view new_path,
                         bool folder);

// The modification time of a file, or now when it cannot be read.
TimeValue statMtimeOf(const std::string& path);

// The walk: every document of the post folder, newest first. A missing
// folder (or one that vanishes during the walk) gives what was found so
// far; other failures are returned.
Result<std::vector<RecentDoc>> scanRecentDocs(const VaultPaths& paths);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_RECENT_H_
