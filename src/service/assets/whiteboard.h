// The whiteboards library: the names of the generic library (service/assets/asset.h)
// for the whiteboard kind.
#ifndef QEL_SERVICE_ASSETS_WHITEBOARD_H_
#define QEL_SERVICE_ASSETS_WHITEBOARD_H_

#include <string>
#include <string_view>
#include <vector>

#include "service/assets/asset.h"

namespace qel {

inline Result<std::string> whiteboardRel(std::string_view name) { return AssetRel(kWhiteboardKind, name); }
inline Result<std::string> whiteboardFilePath(const VaultPaths& paths, std::string_view name) {
  return AssetFilePath(paths, kWhiteboardKind, name);
}
inline Result<std::string> whiteboardDirPath(const VaultPaths& paths, std::string_view path) {
  return AssetDirPath(paths, kWhiteboardKind, path);
}
inline Result<std::vector<AssetNode>> ListWhiteboards(const VaultSession& session) {
  return ListAssets(session, kWhiteboardKind);
}
inline Result<std::string> GetWhiteboard(const VaultSession& session, std::string_view name) {
  return GetAsset(session, kWhiteboardKind, name);
}
inline Error SaveWhiteboard(const VaultSession& session, std::string_view name, std::string_view data) {
  return SaveAsset(session, kWhiteboardKind, name, data);
}
inline Error DeleteWhiteboard(const VaultSession& session, std::string_view name) {
  return DeleteAsset(session, kWhiteboardKind, name);
}
inline Error CreateWhiteboardDir(const VaultSession& session, std::string_view path) {
  return CreateAssetDir(session, kWhiteboardKind, path);
}
inline Error DeleteWhiteboardDir(const VaultSession& session, std::string_view path) {
  return DeleteAssetDir(session, kWhiteboardKind, path);
}
inline Error RenameWhiteboard(const VaultSession& session, std::string_view src, std::string_view new_name,
                              bool is_dir) {
  return RenameAsset(session, kWhiteboardKind, src, new_name, is_dir);
}
inline Error MoveWhiteboard(const VaultSession& session, std::string_view src, std::string_view dst_dir, bool is_dir) {
  return MoveAsset(session, kWhiteboardKind, src, dst_dir, is_dir);
}

// ---- The shape library ------------------------------------------------------
// One JSON file of reusable shapes shared by every whiteboard of the vault,
// .qel/excalidraw-library.json, first stored byte for byte as the page
// sends it; later saves keep that file's layout and member order, and one
// holding what the file holds writes nothing. No history and no trash copy;
// saves are serialised by a lock of their own so two windows never
// interleave their writes.

// The library's absolute file in the open vault; empty without a vault.
std::string excalidrawLibraryFile(const VaultSession& session);
// The bytes to serve: "null" without a file, "[]" for a file that is not
// valid JSON (the file itself is left alone), else the file unchanged.
Result<std::string> GetExcalidrawLibrary(const VaultSession& session);
// Stores `body` (an accepted shape of at most kMaxAssetBytes) atomically,
// laid out like the file it replaces (LayOutJSONLike).
Error SaveExcalidrawLibrary(const VaultSession& session, std::string_view body);
// A JSON array, or an object whose member libraryItems is an array.
bool isExcalidrawLibraryJSON(std::string_view body);

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_WHITEBOARD_H_
