// The sheets library: the names of the generic library (service/assets/asset.h)
// for the sheet kind.
#ifndef QEL_SERVICE_ASSETS_SHEET_H_
#define QEL_SERVICE_ASSETS_SHEET_H_

#include <string>
#include <string_view>
#include <vector>

#include "service/assets/asset.h"

namespace qel {

// Each function fixes kSheetKind and returns the generic call's result unchanged; a rule meant for
// sheets alone would have to go in here, since the generic library serves other kinds too.
inline Result<std::string> sheetRel(std::string_view name) { return AssetRel(kSheetKind, name); }
inline Result<std::string> sheetFilePath(const VaultPaths& paths, std::string_view name) {
  return AssetFilePath(paths, kSheetKind, name);
}
inline Result<std::string> sheetDirPath(const VaultPaths& paths, std::string_view path) {
  return AssetDirPath(paths, kSheetKind, path);
}
inline Result<std::vector<AssetNode>> ListSheets(const VaultSession& session) {
  return ListAssets(session, kSheetKind);
}
// Returns the sheet's content as one string, not as cells; ParseSheetFile or sheetDigestOf can
// read such bytes.
inline Result<std::string> GetSheet(const VaultSession& session, std::string_view name) {
  return GetAsset(session, kSheetKind, name);
}
// The returned Error is the sole report of a failed save, so callers have to check it.
inline Error SaveSheet(const VaultSession& session, std::string_view name, std::string_view data) {
  return SaveAsset(session, kSheetKind, name, data);
}
inline Error DeleteSheet(const VaultSession& session, std::string_view name) {
  return DeleteAsset(session, kSheetKind, name);
}
inline Error CreateSheetDir(const VaultSession& session, std::string_view path) {
  return CreateAssetDir(session, kSheetKind, path);
}
// Folders have their own call for deleting, whereas renaming and moving tell them apart by
// `is_dir`.
inline Error DeleteSheetDir(const VaultSession& session, std::string_view path) {
  return DeleteAssetDir(session, kSheetKind, path);
}
inline Error RenameSheet(const VaultSession& session, std::string_view src, std::string_view new_name, bool is_dir) {
  return RenameAsset(session, kSheetKind, src, new_name, is_dir);
}
// `dst_dir` names the folder to move into; a new name for the sheet is given through RenameSheet.
inline Error MoveSheet(const VaultSession& session, std::string_view src, std::string_view dst_dir, bool is_dir) {
  return MoveAsset(session, kSheetKind, src, dst_dir, is_dir);
}

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_SHEET_H_
