// The favourites file of a vault, system/.state/favorites.json: one object
// with the document favourites and the favourites of whiteboards, mind maps
// and sheets, each in the order they were added.
//
//   {"documents": [{"path": ..., "created_at": RFC 3339}, ...] or null,
//    "assets": [{"kind": ..., "path": ..., "created_at": ...}, ...] or null}
//
// Written whole through the atomic state-file writer. A list that was
// missing or null when read, and is not changed, is written back as null;
// members other than these are ignored and not written back.
#ifndef QEL_SERVICE_DOCUMENTS_FAVFILE_H_
#define QEL_SERVICE_DOCUMENTS_FAVFILE_H_

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "common/vault_paths.h"

namespace qel {

struct favoriteEntry {
  std::string path;  // vault-relative, "/" separators
  TimeValue created_at;
};

struct assetFavoriteEntry {
  std::string kind;  // "whiteboard", "mindmap" or "sheet"
  std::string path;  // the item's library name without extension
  TimeValue created_at;
};

struct favoritesFile {
  std::optional<std::vector<favoriteEntry>> documents;  // nullopt: null
  std::optional<std::vector<assetFavoriteEntry>> assets;
};

// <SystemDir>/.state/favorites.json of `paths`; empty without a vault.
std::string favoritesFilePath(const VaultPaths& paths);

// The file at `path`. A missing file gives two null lists and no error; any
// other read failure is returned as it is; text that does not decode gives
// "parse state file %s: %w".
Result<favoritesFile> readFavoritesFile(const std::string& path);

// Writes the file at `path` as described above.
Error writeFavoritesFile(const std::string& path, const favoritesFile& file);

// favoritesMu: held by every favourites operation from its read of the file
// to the end of its write. The open-time migration runs before any request
// can reach the vault and does without it.
std::mutex& FavoritesMutex();

struct VaultSession;

// The favourites file of the session's vault, or the not-open error.
Result<std::string> FavoritesFileOf(const VaultSession& session);

// Holds favoritesMu, reads the session's favourites file and returns
// fn(file, path of the file); the not-open and read errors are returned as
// they are. fn writes the file back itself when it changes it.
template <typename R, typename Fn>
R WithFavoritesFile(const VaultSession& session, Fn fn) {
  Result<std::string> path = FavoritesFileOf(session);
  if (!path.ok()) return path.error();
  std::lock_guard<std::mutex> lock(FavoritesMutex());
  Result<favoritesFile> file = readFavoritesFile(*path);
  if (!file.ok()) return file.error();
  return fn(*file, *path);
}

// The open-time move of the favourites rows into the favourites file
// (fav_migrate.cpp), on the current vault.
Error MigrateFavoritesToFile();

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_FAVFILE_H_
