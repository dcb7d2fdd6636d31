// The trash: deleted documents, whiteboards, mind maps, sheets and
// conversations wait in the vault's ".trash" folder, each with a row
// (models/trash.h) saying what it was and where it lived, until they are
// restored or purged. Nothing expires them.
//
// A trash file is named "<nanoseconds>_<base name with its extensions>".
// Rows come from a database that may have been copied in with the vault, so
// every path and name read from one is checked before any rename or delete:
// a restore never writes, and a purge never deletes, outside the vault.
//
// No lock of its own: two requests on one entry race, and the later restore
// fails at the rename because the file is gone.
#ifndef QEL_SERVICE_DOCUMENTS_TRASH_H_
#define QEL_SERVICE_DOCUMENTS_TRASH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

struct VaultSession;

// The file name of an item in the trash: "%d_%s" of the time in nanoseconds
// and the item's base name, shortened to 255 bytes (keeping the
// extension, never splitting a UTF-8 sequence) when it would be longer.
std::string TrashFileName(int64_t unix_ns, std::string_view base_name);

// Copies the document at `path` into the trash with a row of kind "doc";
// the document stays. Used by importers before they overwrite one.
Error snapshotDocToTrash(const VaultSession& session, std::string_view path);

// A restore's outcome: the restored vault-relative path is set as soon as
// the file is back, also when a later step failed.
struct RestoreResult {
  std::string path;
  Error err;
};

// Puts a document entry back at its path, or beside it (" (1)" ... " (99)")
// when that is taken, and indexes it again with its summary and tags.
RestoreResult RestoreTrashDoc(const VaultSession& session, uint64_t id);
// The same for a whiteboard, mind map, sheet or conversation entry.
RestoreResult RestoreTrashAsset(const VaultSession& session, uint64_t id);

// The restore target for `rel`: itself when nothing is there, else
// "stem (n)ext" for the first free n from 1 to 99. freeRelPath takes the
// extension after the last "." of the last element; freeAssetRelPath the
// given kind extension when the path ends with it.
Result<std::string> freeRelPath(const VaultSession& session, std::string_view rel);
Result<std::string> freeAssetRelPath(const VaultSession& session, std::string_view rel, std::string_view ext);

// Removes an entry's file, the version history under its path (unless a
// live item stands there again) and its row.
Error PurgeTrashDoc(const VaultSession& session, uint64_t id);
// Purges every entry, newest first, stopping at the first failure.
Error EmptyTrash(const VaultSession& session);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_TRASH_H_
