// Favourites of whiteboards, mind maps and sheets: the "assets" list of the
// favourites file (service/documents/favfile.h), changed under the same lock as the
// document favourites. Entries hold the kind word and the cleaned library
// name; one entry at most per kind and name.
//
// The hooks (relocate, drop) run after a library operation has changed the
// disk: they only log their failures, never fail the operation.
#ifndef QEL_SERVICE_ASSETS_ASSET_FAVORITE_H_
#define QEL_SERVICE_ASSETS_ASSET_FAVORITE_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"

namespace qel {

struct VaultSession;

// One entry of the asset-favourites reply.
struct AssetFavoriteItem {
  std::string Name;  // the last segment of the library name
  std::string Path;  // the stored library name
  TimeValue CreatedAt;
};

// The cleaned library name of `name` under `kind`; an unknown kind gives
// "未知类型".
Result<std::string> assetRel(std::string_view kind, std::string_view name);
// The absolute file of the item.
Result<std::string> assetFileFullPath(const VaultSession& session, std::string_view kind, std::string_view name);

// Adds the item (which must exist) unless it is a favourite already.
Error AddAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name);
// Removes it; nothing is written when it is not a favourite.
Error RemoveAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name);
Result<bool> IsAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name);
// The favourites of `kind` whose files exist, newest first; `limit` 0 means
// all.
Result<std::vector<AssetFavoriteItem>> ListAssetFavorites(const VaultSession& session, std::string_view kind,
                                                          size_t limit);

// After a rename or move: the entry `old_name` (for a folder, every entry
// at or below it) of `kind` takes `new_name`. Both names in cleaned form.
void relocateAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view old_name,
                           std::string_view new_name, bool is_dir);
// After a delete: removes the entry of exactly `name`.
void dropAssetFavorite(const VaultSession& session, std::string_view kind, std::string_view name);

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_ASSET_FAVORITE_H_
