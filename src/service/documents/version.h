// The version history: earlier contents of documents, whiteboards, mind
// maps, sheets and conversation files, kept below the vault's ".versions"
// folder in a tree that mirrors the vault (the history of
// personal/post/a/notes.md lives in .versions/personal/post/a/notes.md/).
//
// Each history folder holds "index.json" (the kind of the item and its
// versions, oldest first) and one gzip blob per version, named by the
// version's id: the time of the snapshot in nanoseconds since the Unix
// epoch (WallClockNs, which tests set), strictly increasing within an
// item. Automatic versions are kept up to 30 per item, the oldest pruned
// first; named versions are never pruned.
//
// Snapshots, moves and purges are side effects of a change that already
// happened, so they never fail their caller: they log and go on. The
// operations with a result are the store under the version routes (list,
// read, name, restore, delete); their callers hold the item's lock
// (versionItemMu) around the index work, as MaybeSnapshot does.
#ifndef QEL_SERVICE_DOCUMENTS_VERSION_H_
#define QEL_SERVICE_DOCUMENTS_VERSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

struct VaultPaths;
struct VaultSession;

// One version of an item, as index.json records it.
struct VersionMeta {
  int64_t id = 0;      // nanoseconds since the Unix epoch; names the version
  std::string hash;    // HashContent of the bytes before compression
  int64_t size = 0;    // bytes before compression
  std::string label;   // trimmed; empty for automatic versions
  bool named = false;  // saved by the user under a name
  std::string file;    // the blob's name: the id in decimal and ".gz"
};

struct VersionIndex {
  std::string kind;                   // of the latest snapshot: "doc", "whiteboard", "mindmap", "sheet", "chat"
  std::vector<VersionMeta> versions;  // oldest first
};

// Automatic versions kept per item.
inline constexpr size_t kMaxAutoVersions = 30;

// Offers the bytes a file held before it is overwritten as an automatic
// version of `kind` for the canonical path `rel_path`. Stored unless they
// are empty, the newest version holds them already, or the newest version
// is less than ten minutes old. Takes the item's lock; only logs failures.
void MaybeSnapshot(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                   std::string_view old_content);
// The same for the file at `full` before it is overwritten, read only when
// a version is due: within the ten minutes nothing is read. A file that
// cannot be read (missing, locked) is simply not snapshotted.
void MaybeSnapshotFile(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                       const std::string& full);
// The two above with `overlap` (the flush of the item's new content under
// a temporary name, say) run exactly once alongside: beside the storing of
// a due version (through ParallelFor), so that the two flushes overlap, or
// on this thread when none is due. Both are done when these return, and a
// version they stored is durable by then: only after that may the caller
// put the new content in place.
void MaybeSnapshotWhile(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                        std::string_view old_content, const std::function<void()>& overlap);
void MaybeSnapshotFileWhile(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                            const std::string& full, const std::function<void()>& overlap);

// Moves the history of an item or a whole folder after a rename or move
// (both paths vault-relative). Nothing when either path is empty or holds
// an empty, "." or ".." element, when they are equal, or when the old one
// has no history; when the new one has a history already both stay where
// they are. Only logs failures.
void MoveVersions(const VaultSession& session, std::string_view old_rel, std::string_view new_rel);
// MoveVersions of the vault-relative forms of two absolute paths.
void MoveVersionsAbs(const VaultSession& session, std::string_view old_abs, std::string_view new_abs);
// Removes the history of `rel` and everything below it (the same path rule
// as MoveVersions). Only logs failures.
void PurgeVersions(const VaultSession& session, std::string_view rel);

// ---- The store under the version routes -------------------------------------

// The lock of one item (vault-relative path) of the session's vault, made on
// first use; the vault's table goes with its owner when the vault closes.
// A session without an owner gets a lock no one else holds.
std::shared_ptr<std::mutex> versionItemMu(const VaultSession& session, std::string_view rel);

// The history folder of `rel`; empty when `rel` breaks the path rule above
// or no vault is open.
std::string versionDir(const VaultPaths& paths, std::string_view rel);
// (vaultRelOf, the vault-relative form of an absolute path, is in
// service/documents/docpath.h.)

// The index of `rel`: an empty one when it has none. An index that does not
// parse is rebuilt from the blobs in the folder (each kept as a named
// version, since which ones were named cannot be told) and logged.
Result<VersionIndex> readIndex(const VaultSession& session, std::string_view rel);
// Writes the index atomically (two-space indentation, no final line end),
// creating the folder first.
Error writeIndex(const VaultSession& session, std::string_view rel, const VersionIndex& index);

// Stores `bytes` as a new version (named or automatic, label trimmed),
// prunes automatic versions past the limit, writes the index and returns
// the new id. The caller holds the item's lock.
Result<int64_t> writeSnapshot(const VaultSession& session, std::string_view rel, std::string_view kind,
                              std::string_view bytes, bool named, std::string_view label);
// Stores `bytes` as an automatic version unless the newest version has
// their hash, however recent it is. The caller holds the item's lock.
Error forceAutoSnapshot(const VaultSession& session, std::string_view rel, std::string_view kind,
                        std::string_view bytes);
// The decompressed bytes of version `id` of `rel` (its blob, whether or not
// the index lists it).
Result<std::string> ReadVersion(const VaultSession& session, std::string_view rel, int64_t id);
// Drops every index entry with `id` and its blob, and writes the index.
// False (and nothing written) when no entry had that id. The caller holds
// the item's lock.
Result<bool> DropVersion(const VaultSession& session, std::string_view rel, int64_t id);

// gzip (RFC 1952) at the default level, and its reverse for a blob file
// (at most kDefaultReadLimit bytes once decompressed).
Result<std::string> gzipBytes(std::string_view bytes);
Result<std::string> gunzipFile(const std::string& path);
Result<std::string> gunzipBytes(std::string_view gz);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_VERSION_H_
