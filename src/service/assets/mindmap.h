// The mind maps library: the names of the generic library (service/assets/asset.h)
// for the mindmap kind.
#ifndef QEL_SERVICE_ASSETS_MINDMAP_H_
#define QEL_SERVICE_ASSETS_MINDMAP_H_

#include <string>
#include <string_view>
#include <vector>

#include "service/assets/asset.h"

namespace qel {

// Needs no vault, unlike the two path functions below. The functions here add nothing but the
// kind, so checks on names and paths are left to the generic library.
inline Result<std::string> mindmapRel(std::string_view name) { return AssetRel(kMindmapKind, name); }
inline Result<std::string> mindmapFilePath(const VaultPaths& paths, std::string_view name) {
  return AssetFilePath(paths, kMindmapKind, name);
}
inline Result<std::string> mindmapDirPath(const VaultPaths& paths, std::string_view path) {
  return AssetDirPath(paths, kMindmapKind, path);
}
// Like the calls below it takes the session, where the path functions above need only the vault's
// paths.
inline Result<std::vector<AssetNode>> ListMindmaps(const VaultSession& session) {
  return ListAssets(session, kMindmapKind);
}
inline Result<std::string> GetMindmap(const VaultSession& session, std::string_view name) {
  return GetAsset(session, kMindmapKind, name);
}
// `data` is handed on as it is; nothing here checks that ParseMindmapRoot could read it.
inline Error SaveMindmap(const VaultSession& session, std::string_view name, std::string_view data) {
  return SaveAsset(session, kMindmapKind, name, data);
}
// For a map only; folders go through DeleteMindmapDir, as there is no is_dir flag here.
inline Error DeleteMindmap(const VaultSession& session, std::string_view name) {
  return DeleteAsset(session, kMindmapKind, name);
}
inline Error CreateMindmapDir(const VaultSession& session, std::string_view path) {
  return CreateAssetDir(session, kMindmapKind, path);
}
inline Error DeleteMindmapDir(const VaultSession& session, std::string_view path) {
  return DeleteAssetDir(session, kMindmapKind, path);
}
// `is_dir` says whether `src` names a folder or a map.
inline Error RenameMindmap(const VaultSession& session, std::string_view src, std::string_view new_name, bool is_dir) {
  return RenameAsset(session, kMindmapKind, src, new_name, is_dir);
}
// Has the same parameter types as RenameMindmap, so a mixed-up call still compiles: the third
// argument here is a folder, not a new name.
inline Error MoveMindmap(const VaultSession& session, std::string_view src, std::string_view dst_dir, bool is_dir) {
  return MoveAsset(session, kMindmapKind, src, dst_dir, is_dir);
}

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_MINDMAP_H_
