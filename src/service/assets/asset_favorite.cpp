/*
 * Keeps asset favourites as entries of a kind word and a cleaned library name. A request resolves
 * the kind and cleans the name first, so that different spellings of one name meet in one entry; a
 * change then reads the favourites file, edits the list in memory and writes the whole file back.
 * The mutex is held from that read to the write, since a change made between them would be lost.
 * Listing holds it for the read alone. The two hooks at the end take names that are already
 * cleaned and log a failure instead of returning it.
 */
#include "service/assets/asset_favorite.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/assets/asset.h"
#include "service/documents/favfile.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr char kUnknownType[] = "service.error.unknown_type_e9649f";

// A result that is ok holds a non-null pointer, which is why callers dereference it twice without
// a further test.
Result<const AssetKind*> KindOf(std::string_view word) {
  const AssetKind* kind = FindAssetKind(word);
  if (!kind) return catalog::NewError(kUnknownType);
  return kind;
}

// A failing stat counts as no file, whatever the cause, and so does a folder of that name.
bool IsFile(const std::string& path) {
  struct stat st;
  return CurrentFileSystem().stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The asset entry of `kind` and `path`, or end.
std::vector<assetFavoriteEntry>::iterator FindEntry(std::vector<assetFavoriteEntry>& list, std::string_view kind,
                                                    std::string_view path) {
  return std::find_if(list.begin(), list.end(),
                      [&](const assetFavoriteEntry& e) { return e.kind == kind && e.path == path; });
}

}  // namespace

Result<std::string> assetRel(std::string_view kind, std::string_view name) {
  Result<const AssetKind*> k = KindOf(kind);
  if (!k.ok()) return k.error();
  return AssetRel(**k, name);
}

Result<std::string> assetFileFullPath(const VaultSession& session, std::string_view kind, std::string_view name) {
  Result<const AssetKind*> k = KindOf(kind);
  if (!k.ok()) return k.error();
  if (!session.vault) return ErrVaultNotOpen();
  return AssetFilePath(session.vault->paths, **k, name);
}

namespace {

// The shared locked read of the favourites file, with the asset list
// always present.
template <typename R, typename Fn>
R WithFavorites(const VaultSession& session, Fn fn) {
  return WithFavoritesFile<R>(session, [&](favoritesFile& fav, const std::string& path) -> R {
    // The callbacks dereference the list without testing it, and a favourites file may have none
    // yet. The empty list reaches the disk only if a callback writes.
    if (!fav.assets) fav.assets.emplace();
    return fn(fav, path);
  });
}

}  // namespace

Error AddAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name) {
  Result<std::string> rel = assetRel(kind, name);
  if (!rel.ok()) return rel.error();
  Result<std::string> file = assetFileFullPath(session, kind, *rel);
  if (!file.ok()) return file.error();
  if (!IsFile(*file)) return catalog::NewError("service.error.file_does_not_exist_ffcf0a");
  return WithFavorites<Error>(session, [&](favoritesFile& fav, const std::string& path) {
    // The lookup and the append run under one hold of the lock, so two adds of one item cannot
    // both append.
    if (FindEntry(*fav.assets, kind, *rel) != fav.assets->end()) return Error();
    fav.assets->push_back(assetFavoriteEntry{std::string(kind), *rel, NowUTC()});
    return writeFavoritesFile(path, fav);
  });
}

Error RemoveAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name) {
  // The item's file is not looked at here, so a favourite whose file is gone can still be removed.
  Result<std::string> rel = assetRel(kind, name);
  if (!rel.ok()) return rel.error();
  return WithFavorites<Error>(session, [&](favoritesFile& fav, const std::string& path) {
    auto it = FindEntry(*fav.assets, kind, *rel);
    if (it == fav.assets->end()) return Error();
    fav.assets->erase(it);
    return writeFavoritesFile(path, fav);
  });
}

Result<bool> IsAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name) {
  Result<std::string> rel = assetRel(kind, name);
  if (!rel.ok()) return rel.error();
  return WithFavorites<Result<bool>>(session, [&](favoritesFile& fav, const std::string&) {
    return Result<bool>(FindEntry(*fav.assets, kind, *rel) != fav.assets->end());
  });
}

Result<std::vector<AssetFavoriteItem>> ListAssetFavorites(const VaultSession& session, std::string_view kind,
                                                          size_t limit) {
  Result<const AssetKind*> k = KindOf(kind);
  if (!k.ok()) return k.error();
  Result<std::string> fav_path = FavoritesFileOf(session);
  if (!fav_path.ok()) return fav_path.error();
  // The lock ends with this lambda. The sorting and the file checks below work on the copy read
  // here and do not hold up other requests for favourites.
  Result<favoritesFile> fav = [&] {
    std::lock_guard<std::mutex> lock(FavoritesMutex());
    return readFavoritesFile(*fav_path);
  }();
  if (!fav.ok()) return fav.error();
  std::vector<assetFavoriteEntry> entries;
  if (fav->assets) {
    for (const assetFavoriteEntry& e : *fav->assets) {
      if (e.kind == kind) entries.push_back(e);
    }
  }
  // Entries with equal times keep their order in the file, since the sort is stable.
  std::stable_sort(entries.begin(), entries.end(), [](const assetFavoriteEntry& a, const assetFavoriteEntry& b) {
    return a.created_at.instant > b.created_at.instant;
  });
  std::vector<AssetFavoriteItem> items;
  for (const assetFavoriteEntry& e : entries) {
    Result<std::string> file = AssetFilePath(session.vault->paths, **k, e.path);
    // Skipped in the reply alone: the entry stays in the favourites file and is listed again if
    // the item's file comes back.
    if (!file.ok() || !IsFile(*file)) continue;
    // "plans/q3" has its last slash at 5, so the name is "q3"; without a slash the whole path is
    // the name.
    const size_t slash = e.path.rfind('/');
    items.push_back(
        AssetFavoriteItem{slash == std::string::npos ? e.path : e.path.substr(slash + 1), e.path, e.created_at});
    // Counted after the file check, so entries whose files are missing do not use up the limit.
    if (limit > 0 && items.size() >= limit) break;
  }
  return items;
}

void relocateAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view old_name,
                           std::string_view new_name, bool is_dir) {
  const std::string from(utf8::TrimSpace(old_name));
  const std::string to(utf8::TrimSpace(new_name));
  Result<std::string> fav_path = FavoritesFileOf(session);
  if (!fav_path.ok()) return;
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> fav = readFavoritesFile(*fav_path);
  if (!fav.ok()) {
    QLOG("[%s] favorite relocate failed (src=%s -> %s, dir=%v): %v", kind, from, to, is_dir, fav.error());
    return;
  }
  if (!fav->assets) return;
  bool changed = false;
  for (assetFavoriteEntry& e : *fav->assets) {
    if (e.kind != kind) continue;
    if (e.path == from) {
      e.path = to;
      changed = true;
    } else if (is_dir && e.path.size() > from.size() && e.path.starts_with(from) && e.path[from.size()] == '/') {
      // From "team" to "archive/team", "team/plan" keeps its tail "/plan" and becomes
      // "archive/team/plan". The test for "/" right after the old name keeps "teamwork/plan" out.
      e.path = to + e.path.substr(from.size());
      changed = true;
    }
  }
  if (!changed) return;
  if (Error err = writeFavoritesFile(*fav_path, *fav)) {
    QLOG("[%s] favorite relocate failed (src=%s -> %s, dir=%v): %v", kind, from, to, is_dir, err);
  }
}

void dropAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name) {
  const std::string path(utf8::TrimSpace(name));
  Result<std::string> fav_path = FavoritesFileOf(session);
  if (!fav_path.ok()) return;
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> fav = readFavoritesFile(*fav_path);
  if (!fav.ok()) {
    QLOG("[%s] favorite drop failed (path=%s): %v", kind, path, fav.error());
    return;
  }
  if (!fav->assets) return;
  // The path must match exactly, so entries below a folder of that name stay.
  auto it = FindEntry(*fav->assets, kind, path);
  if (it == fav->assets->end()) return;
  fav->assets->erase(it);
  if (Error err = writeFavoritesFile(*fav_path, *fav)) {
    QLOG("[%s] favorite drop failed (path=%s): %v", kind, path, err);
  }
}

}  // namespace qel
