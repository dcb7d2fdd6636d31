// The libraries of whiteboards, mind maps and sheets: one mechanism over a
// table of the three kinds. Each library is a tree of folders and JSON files
// under its kind's root folder; an item is named by its path below that
// root with "/" separators and without the extension ("Plans/GTD" is
// personal/whiteboard/Plans/GTD.excalidraw.json). The per-kind names
// (whiteboard.h, mindmap.h, sheet.h) are wrappers over the functions here.
//
// A document is stored as the editor wrote it, re-indented but with its
// strings and numbers byte for byte (common/rawjson.h). An editor's save
// over a document follows the file's own layout and member order instead,
// so that only the values that changed change in the file
// (common/rawjson_like.h), and writes nothing when none did. Item files are
// written atomically, and a save hands the bytes it replaces to the version
// history. Renames and moves carry the version history and the asset
// favourites along; a delete puts the file in the trash with its row.
//
// Saves of one item run one at a time (the save lock of its file); a save
// that names the revision it was made from is refused when the file holds
// another. Other requests on one item race with them (a rename or move
// never replaces an entry, it fails instead).
#ifndef QEL_SERVICE_ASSETS_ASSET_H_
#define QEL_SERVICE_ASSETS_ASSET_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/rawjson.h"
#include "common/timefmt.h"
#include "common/vault_paths.h"
#include "service/documents/revision.h"

namespace qel {

struct VaultSession;

// What tells the three kinds apart.
struct AssetKind {
  std::string_view word;          // "whiteboard": favourites, trash rows, versions
  std::string VaultPaths::*root;  // the library's root folder
  std::string_view ext;           // ".excalidraw.json"
  std::string_view noun;          // the noun of a file in rename errors
  std::string_view log_tag;       // "[whiteboard]"
  std::string_view not_found_id;  // message ids of the three kind errors
  std::string_view not_object_id;
  std::string_view too_large_id;
};

extern const AssetKind kWhiteboardKind;
extern const AssetKind kMindmapKind;
extern const AssetKind kSheetKind;

// The kind of `word` ("whiteboard", "mindmap", "sheet"; case matters), or
// null.
const AssetKind* FindAssetKind(std::string_view word);

// The largest document a save takes, as received (20 MiB).
inline constexpr size_t kMaxAssetBytes = size_t{20} << 20;
// The largest stored (re-indented) form. Indenting adds a line end and the
// indentation to every member, so a document of the largest size grows past
// it; nesting makes it grow without bound.
inline constexpr size_t kMaxAssetStoredBytes = 2 * kMaxAssetBytes;
// The deepest nesting of objects and arrays that the save route takes: each
// level indents every line below it, so deep nesting swells the stored form.
inline constexpr int kMaxAssetDepth = 1000;

// What the save route refuses before anything is written (tested with
// IsError): data that is not UTF-8, data nested deeper than kMaxAssetDepth,
// and data whose stored form would pass kMaxAssetStoredBytes (the kind's
// too-large message).
extern const Error ErrAssetNotUTF8;
extern const Error ErrAssetTooDeep;
extern const Error ErrAssetStoredTooLarge;

// One entry of a library tree.
struct AssetNode {
  std::string name;  // the entry's own name; a file's without the extension
  std::string path;  // its library name
  bool dir = false;
  std::optional<TimeValue> updated_at;  // files only: the modification time
  std::vector<AssetNode> children;      // folders only
};

// The nodes as the API sends them, as the text DumpJSON gives for the
// array: [{name, path, type, updated_at?, children?}, ...].
std::string AssetTreeText(const std::vector<AssetNode>& nodes);

// The cleaned library name: trimmed, cleaned by SafeRelPath, every segment
// a valid entry name. Their errors are returned as they are.
Result<std::string> AssetRel(const AssetKind& kind, std::string_view name);
// The item's absolute file: the root, the cleaned name and the extension.
Result<std::string> AssetFilePath(const VaultPaths& paths, const AssetKind& kind, std::string_view name);
// The absolute folder of a library folder path; "", "/" and the like are
// the root itself.
Result<std::string> AssetDirPath(const VaultPaths& paths, const AssetKind& kind, std::string_view path);

// The tree of the library, folders first then files, each in byte order of
// the names; entries beginning with "." and files without the extension are
// left out. A missing root is an empty tree.
Result<std::vector<AssetNode>> ListAssets(const VaultSession& session, const AssetKind& kind);
// The stored bytes of an item, and into `revision` (when given) their
// revision (service/documents/revision.h).
Result<std::string> GetAsset(const VaultSession& session, const AssetKind& kind, std::string_view name,
                             std::string* revision = nullptr);
// The current revision of the item's file: "none" when there is none.
// Name errors as GetAsset's.
Result<std::string> AssetRevision(const VaultSession& session, const AssetKind& kind, std::string_view name);
// Creates or replaces an item with `data`, one JSON object of at most
// kMaxAssetBytes, re-indented (a restored version, an import); the replaced
// bytes go to the version history first.
Error SaveAsset(const VaultSession& session, const AssetKind& kind, std::string_view name, std::string_view data);
// SaveUncheckedAsset and SaveAssetRevision (an editor's saves) lay the data
// out like the file they replace, and leave a file that holds it alone.
// SaveUncheckedAsset of data made from the file's revision `base`, when
// given: under the item's save lock the file must still hold it, else
// nothing is written and the error is ErrRevisionConflict with the file's
// current revision. The base "none" is a creation: the name must be
// canonical with a valid new entry name (ValidateNewEntryPath, the
// extension counted), the entries it makes must pass CheckNewEntries (no
// name in another case beside them), and an existing item refuses it
// (ErrEntryExists). The revision of a successful save is that of the text
// the file holds (the one written, or the old one when the data changed
// nothing).
SavedRevision SaveAssetRevision(const VaultSession& session, const AssetKind& kind, std::string_view name,
                                std::string_view data, std::optional<std::string_view> base,
                                int max_depth = kMaxJSONDepth);
// Moves an item into the trash with its row and drops its favourite.
Error DeleteAsset(const VaultSession& session, const AssetKind& kind, std::string_view name);
// Creates a library folder (and its parents) at a canonical path whose
// last element is a valid new entry name (ValidateNewEntryPath), the
// folders it makes passing CheckNewEntries; anything at the path refuses.
Error CreateAssetDir(const VaultSession& session, const AssetKind& kind, std::string_view path);
// Removes an empty library folder (hidden entries count).
Error DeleteAssetDir(const VaultSession& session, const AssetKind& kind, std::string_view path);
// Gives an item or folder a new name in its folder, checked by
// ValidateNewEntryName (the extension counted). A new name that differs
// only in letter case is allowed for the same entry alone: on a
// case-sensitive file system another entry may hold it, and no sibling
// may hold it in another case (CheckNoCaseTwin).
Error RenameAsset(const VaultSession& session, const AssetKind& kind, std::string_view src, std::string_view new_name,
                  bool is_dir);
// Moves an item or folder into another folder of the library (empty: the
// root), where its name must be a valid new entry name
// (ValidateNewEntryName, CheckNoCaseTwin).
Error MoveAsset(const VaultSession& session, const AssetKind& kind, std::string_view src, std::string_view dst_dir,
                bool is_dir);

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_ASSET_H_
