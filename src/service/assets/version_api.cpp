/*
 * Saves, lists, reads, restores and purges stored versions of vault items, where an item is either
 * a document or one of the known asset kinds. Each operation first turns kind and path into a full
 * file path plus a vault-relative path, and the latter is the key for the item's mutex, index and
 * snapshots. The mutex is held around snapshot writes, index reads and drops, not around reading
 * the live file or writing restored content back.
 */
#include "service/assets/version_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/assets/asset.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/version.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// Whole milliseconds, with the rest of the nanoseconds cut off: 2 s and 5,999,999 ns give 2005.
int64_t MillisOf(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

}  // namespace

// "doc" is tested by name because documents are handled apart from the asset kinds that
// FindAssetKind looks up.
bool IsVersionedKind(std::string_view kind) { return kind == "doc" || FindAssetKind(kind) != nullptr; }

// Fails when no vault is open, the kind is unknown, or the path is rejected by the kind's own path
// check or by CheckVaultPath. Callers may therefore rely on a known kind once this succeeds.
Result<VersionedItem> resolveVersioned(const VaultSession& session, std::string_view kind, std::string_view path) {
  if (!session.vault) return catalog::Errorf("model.db.vault_not_open");
  VersionedItem item;
  if (kind == "doc") {
    Result<std::string> rel = SafeRelPath(path);
    if (!rel.ok()) return rel.error();
    item = {GetDocFullPath(session, *rel), *rel};
  } else {
    const AssetKind* k = FindAssetKind(kind);
    if (!k) return catalog::Errorf("service.error.unknown_type_e9649f");
    Result<std::string> file = AssetFilePath(session.vault->paths, *k, path);
    if (!file.ok()) return file.error();
    item = {*file, vaultRelOf(session.vault->paths, *file)};
  }
  // A symbolic link in the vault must not let the history read or
  // overwrite a file outside it.
  Result<VaultPath> checked = CheckVaultPath(session, item.rel, {}, path);
  if (!checked.ok()) return checked.error();
  return item;
}

// Without content the file on disk is snapshotted; content that is present but empty still counts
// as given and is stored as an empty version.
Error SaveNamedVersion(const VaultSession& session, std::string_view kind, std::string_view path,
                       std::string_view label, std::optional<std::string_view> content) {
  Result<VersionedItem> item = resolveVersioned(session, kind, path);
  if (!item.ok()) return item.error();
  Result<std::string> bytes = std::string();
  if (content) {
    *bytes = std::string(*content);
  } else {
    bytes = ReadFile(item->file);
    if (!bytes.ok() && ErrnoOf(bytes.error()) == ENOENT) {
      return catalog::Errorf("service.error.file_does_not_exist_s_a1663a", item->rel);
    }
    if (!bytes.ok()) return catalog::Errorf("service.error.failed_to_read_current_content_w_b76b66", bytes.error());
  }
  std::shared_ptr<std::mutex> mu = versionItemMu(session, item->rel);
  std::lock_guard lock(*mu);
  return writeSnapshot(session, item->rel, kind, *bytes, /*named=*/true, utf8::TrimSpace(label)).error();
}

Result<VersionList> ListVersions(const VaultSession& session, std::string_view kind, std::string_view path) {
  Result<VersionedItem> item = resolveVersioned(session, kind, path);
  if (!item.ok()) return item.error();
  VersionList list;
  struct stat st {};
  // A failed stat is no error: current stays unset, so the versions of a file that has been
  // deleted can still be listed.
  if (CurrentFileSystem().stat(item->file, &st) == 0) list.current = CurrentInfo{st.st_size, MillisOf(st.st_mtim)};
  // The lambda limits the lock to reading the index; sorting and building the list work on a
  // private copy.
  Result<VersionIndex> index = [&] {
    std::shared_ptr<std::mutex> mu = versionItemMu(session, item->rel);
    std::lock_guard lock(*mu);
    return readIndex(session, item->rel);
  }();
  if (!index.ok()) return index.error();
  std::vector<VersionMeta> metas = index->versions;
  // Highest id first.
  std::sort(metas.begin(), metas.end(), [](const VersionMeta& a, const VersionMeta& b) { return a.id > b.id; });
  for (const VersionMeta& m : metas) list.versions.push_back({m.id, m.id / 1000000, m.size, m.label, m.named});
  return list;
}

Result<std::string> GetVersion(const VaultSession& session, std::string_view kind, std::string_view path, int64_t id) {
  Result<VersionedItem> item = resolveVersioned(session, kind, path);
  if (!item.ok()) return item.error();
  Result<std::string> bytes = ReadVersion(session, item->rel, id);
  // ENOENT gets its own message, so an unknown id can be told from a version that exists but
  // cannot be read.
  if (!bytes.ok() && ErrnoOf(bytes.error()) == ENOENT) return catalog::Errorf("service.error.version_does_not_exist_313191");
  if (!bytes.ok()) return catalog::Errorf("service.error.failed_to_read_version_w_c4abf7", bytes.error());
  return bytes;
}

Error RestoreVersion(const VaultSession& session, std::string_view kind, std::string_view path, int64_t id) {
  Result<VersionedItem> item = resolveVersioned(session, kind, path);
  if (!item.ok()) return item.error();
  // Fetched before anything is written, so an unknown id ends the restore with no snapshot made
  // and the file unchanged.
  Result<std::string> old = GetVersion(session, kind, path, id);
  if (!old.ok()) return old.error();
  // Snapshots what the restore is about to replace. A missing, unreadable or empty file is
  // skipped, and a failed snapshot is only logged, so neither stops the restore. The lock ends
  // with this block, before the save below.
  if (Result<std::string> current = ReadFile(item->file); current.ok() && !current->empty()) {
    std::shared_ptr<std::mutex> mu = versionItemMu(session, item->rel);
    std::lock_guard lock(*mu);
    if (Error err = forceAutoSnapshot(session, item->rel, kind, *current)) {
      QLOG("[version] pre-restore snapshot failed (%s): %v", item->rel, err);
    }
  }
  if (kind == "doc") return SaveDoc(session, item->rel, *old);
  // Not null here: resolveVersioned has already returned an error for a kind that FindAssetKind
  // does not know.
  const AssetKind& k = *FindAssetKind(kind);
  Result<std::string> name = AssetRel(k, path);
  if (!name.ok()) return name.error();
  return SaveAsset(session, k, *name, *old);
}

Error PurgeOneVersion(const VaultSession& session, std::string_view kind, std::string_view path, int64_t id) {
  Result<VersionedItem> item = resolveVersioned(session, kind, path);
  if (!item.ok()) return item.error();
  std::shared_ptr<std::mutex> mu = versionItemMu(session, item->rel);
  std::lock_guard lock(*mu);
  // A false result means nothing was dropped for this id, which is reported as a missing version
  // rather than as success.
  Result<bool> dropped = DropVersion(session, item->rel, id);
  if (!dropped.ok()) return dropped.error();
  if (!*dropped) return catalog::Errorf("service.error.version_does_not_exist_313191");
  return Error();
}

}  // namespace qel
