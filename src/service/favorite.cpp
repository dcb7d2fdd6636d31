/*
 * Keeps a vault's favorite documents in one file and answers queries on it. Each change reads the
 * whole file, edits the list in memory and writes it back under FavoritesMutex, so two changes
 * made here cannot overwrite each other. The calls that take a path and return a result clean it
 * with SafeRelPath first, while the two that return nothing match the path as given and only log a
 * failure. ListFavorites joins the entries with the files on disk and the titles in the database.
 */
#include "service/favorite.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/logger.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "models/document.h"
#include "service/docpath.h"
#include "service/favfile.h"
#include "service/vault_session.h"

namespace qel {

namespace {

// FilePath dereferences the vault, so each public function must pass this check before it builds
// the path.
bool Open(const VaultSession& session) { return session.vault && !session.vault->paths.SystemDir.empty(); }

std::string FilePath(const VaultSession& session) { return favoritesFilePath(session.vault->paths); }

// A file (not a folder) is at `rel`.
bool IsFileAt(const VaultSession& session, std::string_view rel) {
  // stat follows links, so a link to a folder is refused and a link to a file passes.
  struct stat st {};
  return ::stat(GetDocFullPath(session, rel).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string BaseTitle(std::string_view rel) {
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0: "Note.md" and "a/Note.md" both give
  // "Note".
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
  if (!Open(session)) return ErrVaultNotOpen();
  if (!IsFileAt(session, *rel)) return catalog::Errorf("service.error.document_does_not_exist_s_b8c9db", *rel);
  // Held from the read to the write. The mutex is not recursive, so code holding it must not call
  // another function that locks it.
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> file = readFavoritesFile(FilePath(session));
  // A file that could not be read ends the call before a write could replace its contents.
  if (!file.ok()) return file.error();
  if (!file->documents) file->documents.emplace();
  for (const favoriteEntry& e : *file->documents) {
    // Adding twice succeeds without a write, and the entry keeps its first created_at.
    if (e.path == *rel) return Error();
  }
  file->documents->push_back(favoriteEntry{*rel, NowUTC()});
  return writeFavoritesFile(FilePath(session), *file);
}

// The document is not looked for on disk, so a favorite whose file is gone can still be removed. A
// path that is no favorite counts as success.
Error RemoveFavorite(const VaultSession& session, std::string_view path) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  if (!Open(session)) return ErrVaultNotOpen();
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> file = readFavoritesFile(FilePath(session));
  if (!file.ok()) return file.error();
  if (!EraseFirst(*file, *rel)) return Error();
  return writeFavoritesFile(FilePath(session), *file);
}

Result<bool> IsFavorite(const VaultSession& session, std::string_view path) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  if (!Open(session)) return ErrVaultNotOpen();
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> file = readFavoritesFile(FilePath(session));
  if (!file.ok()) return file.error();
  if (!file->documents) return false;
  for (const favoriteEntry& e : *file->documents) {
    if (e.path == *rel) return true;
  }
  return false;
}

Result<std::vector<FavoriteDoc>> ListFavorites(const VaultSession& session, int limit) {
  if (!Open(session)) return ErrVaultNotOpen();
  std::vector<favoriteEntry> entries;
  {
    // The lock covers the read alone; sorting, file checks and database lookups work on the
    // moved-out entries.
    std::lock_guard<std::mutex> lock(FavoritesMutex());
    Result<favoritesFile> file = readFavoritesFile(FilePath(session));
    if (!file.ok()) return file.error();
    if (file->documents) entries = std::move(*file->documents);
  }
  // Newest first; entries with equal times keep their order in the file.
  std::stable_sort(entries.begin(), entries.end(), [](const favoriteEntry& a, const favoriteEntry& b) {
    return UnixNano(a.created_at) > UnixNano(b.created_at);
  });
  std::vector<FavoriteDoc> out;
  for (const favoriteEntry& e : entries) {
    // Counts documents already put out, so entries skipped below for a missing file do not use up
    // the limit. Zero or less means no limit.
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    if (!IsFileAt(session, e.path)) continue;
    std::string title;
    if (session.db) {
      Result<Document> doc = FindDocByPath(*session.db, e.path);
      if (doc.ok()) title = doc->Title;
    }
    // No database, a failed lookup and an empty title all end in the file name.
    if (title.empty()) title = BaseTitle(e.path);
    out.push_back(FavoriteDoc{std::move(title), e.path, e.created_at});
  }
  return out;
}

void removeDocFavoriteByRelPath(const VaultSession& session, std::string_view rel_path) {
  if (!Open(session)) return;
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> file = readFavoritesFile(FilePath(session));
  if (!file.ok()) {
    QLOG("favorite drop failed (path=%s): %v", rel_path, file.error());
    return;
  }
  if (!EraseFirst(*file, rel_path)) return;
  if (Error err = writeFavoritesFile(FilePath(session), *file)) {
    QLOG("favorite drop failed (path=%s): %v", rel_path, err);
  }
}

void relocateDocFavorites(const VaultSession& session, std::string_view old_path, std::string_view new_path,
                          bool folder) {
  if (!Open(session)) return;
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> file = readFavoritesFile(FilePath(session));
  if (!file.ok()) {
    QLOG("favorite relocate failed (src=%s): %v", old_path, file.error());
    return;
  }
  if (!file->documents) return;
  bool changed = false;
  // The closing "/" keeps siblings apart: moving "a/b" must not touch "a/bc.md".
  const std::string prefix = std::string(old_path) + "/";
  for (favoriteEntry& e : *file->documents) {
    if (e.path == old_path) {
      e.path = std::string(new_path);
      changed = true;
    } else if (folder && e.path.starts_with(prefix)) {
      // The kept rest starts with "/": moving "a/b" to "c" turns "a/b/x.md" into "c" + "/x.md".
      e.path = std::string(new_path) + e.path.substr(old_path.size());
      changed = true;
    }
  }
  if (!changed) return;
  if (Error err = writeFavoritesFile(FilePath(session), *file)) {
    QLOG("favorite relocate failed (src=%s -> %s, dir=%v): %v", old_path, new_path, folder, err);
  }
}

}  // namespace qel
