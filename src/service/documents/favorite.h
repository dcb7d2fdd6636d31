// The document favourites kept in the favourites file (service/documents/favfile.h):
// add, remove, ask, list, and the hooks that keep them in step when a
// document is deleted, moved or renamed. Paths are canonical and compared
// exactly. Every operation that may write holds favoritesMu from its read
// to the end of its write; the list holds it only while reading.
#ifndef QEL_SERVICE_DOCUMENTS_FAVORITE_H_
#define QEL_SERVICE_DOCUMENTS_FAVORITE_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"

namespace qel {

struct VaultSession;

struct FavoriteDoc {
  std::string Title;    // the indexed title, else the file name without ".md"
  std::string RelPath;  // as stored
  TimeValue CreatedAt;
};

// Makes the existing file at `path` (as sent; a folder is refused) a
// favourite; a favourite already there keeps its time.
Error AddFavorite(const VaultSession& session, std::string_view path);
// Removes the favourite; none is not an error and writes nothing.
Error RemoveFavorite(const VaultSession& session, std::string_view path);
Result<bool> IsFavorite(const VaultSession& session, std::string_view path);
// The favourites whose files exist, newest first, at most `limit` when it
// is above 0.
Result<std::vector<FavoriteDoc>> ListFavorites(const VaultSession& session, int limit);

// Hooks of the delete, move and rename: failures are only logged.
void removeDocFavoriteByRelPath(const VaultSession& session, std::string_view rel_path);
void relocateDocFavorites(const VaultSession& session, std::string_view old_path, std::string_view new_path,
                          bool folder);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_FAVORITE_H_
