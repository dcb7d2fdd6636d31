/*
 * Keeps the document favourites by reading the whole file, changing the list in memory and writing
 * it back under the favourites mutex. The calls that add, remove and ask first bring the path to
 * its relative form with SafeRelPath; the delete and move hooks compare the paths they are given
 * as they stand. Listing copies the entries out under the lock, then looks at the disk and the
 * database after releasing it.
 */
#include "service/documents/favorite.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/fileio.h"
#include "common/logger.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/docpath.h"
#include "service/documents/favfile.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// A file (not a folder) is at `rel`.
bool IsFileAt(const VaultSession& session, std::string_view rel) {
  // Any stat failure, not just a missing file, counts as no file here.
  struct stat st {};
  return CurrentFileSystem().stat(GetDocFullPath(session, rel), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string BaseTitle(std::string_view rel) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  // "personal/post/c.md" becomes "c"; an ending other than ".md" stays.
  std::string_view base = rel.substr(rel.rfind('/') + 1);
  if (base.ends_with(".md")) base.remove_suffix(3);
  return std::string(base);
}

// Drops the first document entry with exactly `rel`; false when none has it.
bool EraseFirst(favoritesFile& file, std::string_view rel) {
  if (!file.documents) return false;
  auto it = std::find_if(file.documents->begin(), file.documents->end(),
                         [&](const favoriteEntry& e) { return e.path == rel; });
  if (it == file.documents->end()) return false;
  file.documents->erase(it);
  return true;
}

}  // namespace

Error AddFavorite(const VaultSession& session, std::string_view path) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  // Asked before the checks on the file, so that a session without a vault gets the not-open error
  // and not one about the path.
  if (Result<std::string> fav = FavoritesFileOf(session); !fav.ok()) return fav.error();
  if (Result<VaultPath> checked = CheckVaultPath(session, path); !checked.ok()) return checked.error();
  if (!IsFileAt(session, *rel)) return catalog::Errorf("service.error.document_does_not_exist_s_b8c9db", *rel);
  return WithFavoritesFile<Error>(session, [&](favoritesFile& file, const std::string& fav) {
    if (!file.documents) file.documents.emplace();
    for (const favoriteEntry& e : *file.documents) {
      // Returning before the write leaves both the file and the entry's first time as they were.
      if (e.path == *rel) return Error();
    }
    file.documents->push_back(favoriteEntry{*rel, NowUTC()});
    return writeFavoritesFile(fav, file);
  });
}

Error RemoveFavorite(const VaultSession& session, std::string_view path) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  return WithFavoritesFile<Error>(session, [&](favoritesFile& file, const std::string& fav) {
    if (!EraseFirst(file, *rel)) return Error();
    return writeFavoritesFile(fav, file);
  });
}

Result<bool> IsFavorite(const VaultSession& session, std::string_view path) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  return WithFavoritesFile<Result<bool>>(session, [&](favoritesFile& file, const std::string&) -> Result<bool> {
    if (!file.documents) return false;
    for (const favoriteEntry& e : *file.documents) {
      if (e.path == *rel) return true;
    }
    return false;
  });
}

Result<std::vector<FavoriteDoc>> ListFavorites(const VaultSession& session, int limit) {
  std::vector<favoriteEntry> entries;
  if (Error err = WithFavoritesFile<Error>(session, [&](favoritesFile& file, const std::string&) {
        // The list can be moved out because `file` is this call's own copy and is not written
        // back.
        if (file.documents) entries = std::move(*file.documents);
        return Error();
      })) {
    return err;
  }
  // Newest first; the stable sort leaves entries with equal times in file order, which is the
  // order they were added.
  std::stable_sort(entries.begin(), entries.end(), [](const favoriteEntry& a, const favoriteEntry& b) {
    return UnixNano(a.created_at) > UnixNano(b.created_at);
  });
  std::vector<FavoriteDoc> out;
  for (const favoriteEntry& e : entries) {
    // Counts the rows already put out, not the entries looked at, so a favourite whose file is
    // gone uses up no place. With c, b, a newest first, c missing and a limit of 2, the result is
    // b and a. A limit of 0 or less never stops the loop.
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    if (!IsFileAt(session, e.path)) continue;
    std::string title;
    // The title is optional: without a database, on a failed lookup or with an empty indexed
    // title, the file name takes its place.
    if (session.db) {
      Result<Document> doc = FindDocByPath(*session.db, e.path);
      if (doc.ok()) title = doc->Title;
    }
    if (title.empty()) title = BaseTitle(e.path);
    out.push_back(FavoriteDoc{std::move(title), e.path, e.created_at});
  }
  return out;
}

// Drops an exact match only, so given a folder's path it leaves the entries below that folder
// alone.
void removeDocFavoriteByRelPath(const VaultSession& session, std::string_view rel_path) {
  if (!FavoritesFileOf(session).ok()) return;
  Error err = WithFavoritesFile<Error>(session, [&](favoritesFile& file, const std::string& fav) {
    if (!EraseFirst(file, rel_path)) return Error();
    return writeFavoritesFile(fav, file);
  });
  if (err) QLOG("favorite drop failed (path=%s): %v", rel_path, err);
}

void relocateDocFavorites(const VaultSession& session, std::string_view old_path, std::string_view new_path,
                          bool folder) {
  Result<std::string> fav = FavoritesFileOf(session);
  if (!fav.ok()) return;
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> file = readFavoritesFile(*fav);
  // Stops before any write, so a file that could not be read is left as it is.
  if (!file.ok()) {
    QLOG("favorite relocate failed (src=%s): %v", old_path, file.error());
    return;
  }
  if (!file->documents) return;
  bool changed = false;
  // The closing slash limits the match to whole path elements: moving "personal/post/a" must not
  // touch "personal/post/ab.md".
  const std::string prefix = std::string(old_path) + "/";
  for (favoriteEntry& e : *file->documents) {
    if (e.path == old_path) {
      e.path = std::string(new_path);
      changed = true;
    } else if (folder && e.path.starts_with(prefix)) {
      // The part cut off starts at the slash. With "personal/post/a" moved to "personal/post/b",
      // "personal/post/a/x.md" leaves "/x.md" and becomes "personal/post/b/x.md". The entry keeps
      // its place and time.
      e.path = std::string(new_path) + e.path.substr(old_path.size());
      changed = true;
    }
  }
  if (!changed) return;
  if (Error err = writeFavoritesFile(*fav, *file)) {
    QLOG("favorite relocate failed (src=%s -> %s, dir=%v): %v", old_path, new_path, folder, err);
  }
}

}  // namespace qel
