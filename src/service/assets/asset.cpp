#include "service/assets/asset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/rawjson.h"
#include "common/rawjson_like.h"
#include "common/tree_walk.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "models/trash.h"
#include "service/assets/asset_favorite.h"
#include "service/assets/asset_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/revision.h"
#include "service/documents/trash.h"
#include "service/documents/version.h"
#include "service/vault/vault_session.h"

namespace qel {

const AssetKind kWhiteboardKind = {
    "whiteboard",
    &VaultPaths::WhiteboardDir,
    ".excalidraw.json",
    "白板",
    "[whiteboard]",
    "service.error.the_whiteboard_does_not_exist_f84bb4",
    "service.error.whiteboard_data_must_be_a_json_object_d056d1",
    "service.error.whiteboard_data_too_large_over_and_above_dmb_cei_469acf",
};
const AssetKind kMindmapKind = {
    "mindmap",
    &VaultPaths::MindmapDir,
    ".smm.json",
    "导图",
    "[mindmap]",
    "service.error.mind_map_does_not_exist_281015",
    "service.error.mind_map_data_must_be_a_json_object_86011d",
    "service.error.mind_map_data_exceeds_the_d_mb_limit_fc4cf7",
};
const AssetKind kSheetKind = {
    "sheet",
    &VaultPaths::SheetDir,
    ".sheet.json",
    "电子表格",
    "[sheet]",
    "service.error.spreadsheet_does_not_exist_dfb2c5",
    "service.error.spreadsheet_data_must_be_a_json_object_38a7a8",
    "service.error.excess_of_spreadsheet_data_over_dmb_ceiling_d29fbd",
};

const Error ErrAssetNotUTF8 = catalog::NewError("service.error.asset_data_not_utf8_712658");
const Error ErrAssetTooDeep = catalog::Errorf("service.error.asset_data_too_deep_4d2170", kMaxAssetDepth);
const Error ErrAssetStoredTooLarge = Error::New("asset: the stored form is too large");

const AssetKind* FindAssetKind(std::string_view word) {
  for (const AssetKind* kind : {&kWhiteboardKind, &kMindmapKind, &kSheetKind}) {
    if (kind->word == word) return kind;
  }
  return nullptr;
}

namespace {

using ojson = nlohmann::ordered_json;
constexpr char kFolderNoun[] = "文件夹";

Result<const VaultPaths*> PathsOf(const VaultSession& session) {
  if (!session.vault || session.vault->paths.VaultRoot.empty()) return ErrVaultNotOpen();
  return &session.vault->paths;
}

const std::string& RootOf(const VaultPaths& paths, const AssetKind& kind) { return paths.*kind.root; }

bool Exists(const std::string& path, struct stat* st) { return CurrentFileSystem().lstat(path, st) == 0; }

bool IsRealDir(const std::string& path) {
  struct stat st;
  return Exists(path, &st) && S_ISDIR(st.st_mode);
}

int64_t NowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// True when the link at `link` resolves below `vault_root` (resolved).
bool LinkStaysInside(const std::string& link, const std::string& vault_root) {
  Result<std::string> real = RealPath(link);
  if (!real.ok()) return false;
  const std::string_view target(*real);
  return !vault_root.empty() && target.size() > vault_root.size() && target.starts_with(vault_root) &&
         target[vault_root.size()] == '/';
}

// The library entry at `abs` (the kind's root or below it), checked as
// every path from a request is: it must stay in the library once links are
// followed. Refusals name `shown`.
Result<VaultPath> CheckAssetPath(const VaultSession& session, const VaultPaths& paths, const AssetKind& kind,
                                 const std::string& abs, std::string_view shown) {
  const std::string rel = vaultRelOf(paths, abs);
  if (rel.empty()) return catalog::Errorf("service.error.illegal_path_s_017175", shown);
  return CheckVaultPath(session, rel, vaultRelOf(paths, RootOf(paths, kind)), shown);
}

// Folders first, then byte order, at every level.
void SortAssetNodes(std::vector<AssetNode>* nodes) {
  std::stable_sort(nodes->begin(), nodes->end(), [](const AssetNode& a, const AssetNode& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  for (AssetNode& n : *nodes) SortAssetNodes(&n.children);
}

// The library below `root` as a tree; folders deeper than kMaxFolderDepth
// are left out.
Error ScanAssetDir(const AssetKind& kind, const std::string& root, const std::string& vault_root,
                   std::vector<AssetNode>* out) {
  // levels[d]: where the entries d folders below the root go. The walk
  // gives a folder before what it holds, so the folder on top is always
  // the latest one of the level above.
  std::vector<std::vector<AssetNode>*> levels{out};
  WalkOptions options;
  options.max_depth = kMaxFolderDepth;
  Error err = WalkTree(root, options, [&](const WalkEntry& e) {
    levels.resize(static_cast<size_t>(e.depth) + 1);
    std::vector<AssetNode>* level = levels.back();
    if (e.type == DT_DIR) {
      level->push_back(AssetNode{e.name, e.rel, /*dir=*/true, std::nullopt, {}});
      levels.push_back(&level->back().children);
      return WalkNext::kGoOn;
    }
    if (e.name.size() <= kind.ext.size() || !e.name.ends_with(kind.ext)) return WalkNext::kGoOn;
    // A link to a regular file is listed as that file, when it stays in the
    // library's vault.
    if (e.type == DT_LNK && !LinkStaysInside(e.full, vault_root)) return WalkNext::kGoOn;
    struct stat st;
    if (int r = CurrentFileSystem().fstatat(e.dir_fd, e.name, &st, 0); r < 0) {
      QLOG("%s list: stat %s failed, skipped: %v", kind.log_tag, e.name, ErrnoError("stat " + e.name, -r));
      return WalkNext::kGoOn;
    }
    if (!S_ISREG(st.st_mode)) return WalkNext::kGoOn;
    const std::string rel_stem = e.rel.substr(0, e.rel.size() - kind.ext.size());
    const std::string stem = e.name.substr(0, e.name.size() - kind.ext.size());
    const TimeInstant mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    level->push_back(AssetNode{stem, rel_stem, false, LocalTimeOf(mtime), {}});
    return WalkNext::kGoOn;
  });
  if (err) return Errorf("read %s dir: %w", kind.word, err);
  SortAssetNodes(out);
  return Error();
}

// The library name of an absolute path below the kind's root.
std::string LibraryNameOf(const VaultPaths& paths, const AssetKind& kind, const std::string& abs) {
  std::string rel = abs.substr(RootOf(paths, kind).size() + 1);
  if (rel.ends_with(kind.ext)) rel.resize(rel.size() - kind.ext.size());
  return rel;
}

}  // namespace

std::string AssetTreeText(const std::vector<AssetNode>& nodes) {
  std::string out = "[";
  for (const AssetNode& n : nodes) {
    if (out.size() > 1) out.push_back(',');
    out += "{\"name\":";
    AppendJSONString(out, n.name);
    out += ",\"path\":";
    AppendJSONString(out, n.path);
    out += n.dir ? ",\"type\":\"dir\"" : ",\"type\":\"file\"";
    if (n.updated_at) {
      out += ",\"updated_at\":";
      AppendJSONString(out, FormatRFC3339(*n.updated_at));
    }
    if (!n.children.empty()) {
      out += ",\"children\":";
      out += AssetTreeText(n.children);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Result<std::string> AssetRel(const AssetKind&, std::string_view name) {
  Result<std::string> rel = SafeRelPath(utf8::TrimSpace(name));
  if (!rel.ok()) return rel.error();
  std::string_view rest = *rel;
  while (true) {
    const size_t slash = rest.find('/');
    if (Error err = ValidateEntryName(rest.substr(0, slash))) return err;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

Result<std::string> AssetFilePath(const VaultPaths& paths, const AssetKind& kind, std::string_view name) {
  Result<std::string> rel = AssetRel(kind, name);
  if (!rel.ok()) return rel.error();
  if (RootOf(paths, kind).empty()) return ErrVaultNotOpen();
  return RootOf(paths, kind) + "/" + *rel + std::string(kind.ext);
}

Result<std::string> AssetDirPath(const VaultPaths& paths, const AssetKind& kind, std::string_view path) {
  if (RootOf(paths, kind).empty()) return ErrVaultNotOpen();
  std::string_view p = utf8::TrimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return RootOf(paths, kind);
  Result<std::string> rel = AssetRel(kind, p);
  if (!rel.ok()) return rel.error();
  return RootOf(paths, kind) + "/" + *rel;
}

Result<std::vector<AssetNode>> ListAssets(const VaultSession& session, const AssetKind& kind) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return paths.error();
  std::vector<AssetNode> nodes;
  const std::string& root = RootOf(**paths, kind);
  struct stat st;
  if (!Exists(root, &st)) return nodes;
  Result<std::string> real_root = RealPath((*paths)->DocumentDir);
  const std::string vault_root = real_root.ok() ? *real_root : "";
  if (Error err = ScanAssetDir(kind, root, vault_root, &nodes)) return err;
  return nodes;
}

namespace {

// The file of the item `name`, checked as CheckAssetPath does.
struct ItemFile {
  const VaultPaths* paths = nullptr;
  std::string file;
  VaultPath checked;
};
Result<ItemFile> CheckedItemFile(const VaultSession& session, const AssetKind& kind, std::string_view name) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return paths.error();
  Result<std::string> file = AssetFilePath(**paths, kind, name);
  if (!file.ok()) return file.error();
  Result<VaultPath> checked = CheckAssetPath(session, **paths, kind, *file, name);
  if (!checked.ok()) return checked.error();
  return ItemFile{*paths, std::move(file).value(), std::move(checked).value()};
}

}  // namespace

Result<std::string> GetAsset(const VaultSession& session, const AssetKind& kind, std::string_view name,
                             std::string* revision) {
  Result<ItemFile> item = CheckedItemFile(session, kind, name);
  if (!item.ok()) return item.error();
  const int64_t read_at = WallClockNs();
  Result<std::string> data = ReadFile(item->file);
  if (!data.ok()) {
    if (IsError(data.error(), kErrNotExist)) return catalog::NewError(kind.not_found_id);
    return Errorf("read %s: %w", kind.word, data.error());
  }
  if (revision != nullptr) *revision = RevisionOfRead(session, item->file, item->checked.st, *data, read_at);
  return data;
}

Result<std::string> AssetRevision(const VaultSession& session, const AssetKind& kind, std::string_view name) {
  Result<ItemFile> item = CheckedItemFile(session, kind, name);
  if (!item.ok()) return item.error();
  Result<CurrentFile> current = CurrentRevision(session, item->file, item->checked.st, kDefaultReadLimit);
  if (!current.ok()) return Errorf("read %s: %w", kind.word, current.error());
  return std::move(current->revision);
}

namespace {

// The kind's too-large message, known as ErrAssetStoredTooLarge.
Error StoredTooLarge(const AssetKind& kind) {
  const Error text = catalog::Errorf(kind.too_large_id, int64_t{kMaxAssetBytes >> 20});
  return Error::WithCause(text.message(), text.id(), ErrAssetStoredTooLarge);
}

// The save once `data` is known to open as one JSON object: checked as it
// is laid out again (at most `max_depth` deep) and written as it is laid
// out, the layout bounded by kMaxAssetStoredBytes. With `follow_file`, the
// layout and member order are those of the file it replaces, and a file
// that already holds the data is not written at all. With a `base`, under the
// item's save lock, the file must hold that revision (nothing is written
// otherwise). The bytes it replaces go to the version history once the new
// content is staged, so a refused save stores no version.
SavedRevision WriteAssetFile(const VaultSession& session, const AssetKind& kind, const VaultPaths& paths,
                             const std::string& file, std::string_view name, std::string_view data, int max_depth,
                             std::optional<std::string_view> base, bool follow_file) {
  if (data.size() > kMaxAssetBytes) return {catalog::Errorf(kind.too_large_id, int64_t{kMaxAssetBytes >> 20}), {}};
  std::shared_ptr<std::mutex> save_mu = FileSaveLock(file);
  std::lock_guard<std::mutex> save_lock(*save_mu);
  Result<VaultPath> inside = CheckAssetPath(session, paths, kind, file, name);
  if (!inside.ok()) return {inside.error(), {}};
  const struct stat& st = inside->st;
  std::optional<std::string> old;  // the bytes replaced
  std::string old_revision;
  if (base) {
    Result<CurrentFile> current = CurrentRevision(session, file, st, kDefaultReadLimit);
    if (!current.ok()) {
      if (*base == kNoRevision && st.st_mode != 0) return {ErrEntryExists, std::string(kNoRevision)};
      return {Errorf("read %s: %w", kind.word, current.error()), {}};
    }
    if (Error err = CompareRevision(*base, current->revision)) return {err, std::move(current->revision)};
    old = std::move(current->bytes);
    old_revision = std::move(current->revision);
  }
  // The new text follows the layout and member order of the file it
  // replaces, so that only what changed changes in the file; a file whose
  // value it already holds is left as it is.
  if (follow_file && !old && S_ISREG(st.st_mode)) {
    const int64_t read_at = WallClockNs();
    Result<std::string> bytes = ReadFile(file, kMaxAssetStoredBytes);
    if (bytes.ok()) {
      old = std::move(bytes).value();
      if (old_revision.empty()) old_revision = RevisionOfRead(session, file, st, *old, read_at);
    }
  }
  std::optional<std::string> like;
  if (follow_file && old) {
    Result<std::string> laid = LayOutJSONLike(*old, data, max_depth);
    if (laid.ok()) {
      like = std::move(laid).value();
    } else if (!IsError(laid.error(), ErrJSONModelUnusable)) {
      return {Errorf("format %s json: %w", kind.word, laid.error()), {}};
    }
  }
  if (like && *like == *old) {
    QLOG("%s unchanged, not written (name=%s)", kind.log_tag, name);
    return {Error(), std::move(old_revision)};
  }
  // A refused save creates no folder: the data is checked before one is
  // made.
  const std::string dir = DirName(file);
  if (!IsDir(dir) && ScanJSON(data, max_depth) == JSONKind::kInvalid) {
    return {Errorf("format %s json: %w", kind.word, Error::New("invalid JSON text")), {}};
  }
  if (Error err = EnsureDir(dir)) return {Errorf("create %s dir: %w", kind.word, err), {}};
  size_t written = 0;
  bool laid_out = true;
  ContentHasher hasher;
  const ContentProducer produce = [&](const ContentSink& write) -> Error {
    Error err;
    auto piece = [&](std::string_view chunk) {
      if (err) return;
      written += chunk.size();
      // The stored form is bounded like the data: the staged file is
      // dropped, nothing replaced.
      if (written > kMaxAssetStoredBytes) {
        err = StoredTooLarge(kind);
        return;
      }
      hasher.Add(chunk);
      err = write(chunk);
    };
    if (like) {
      piece(*like);
      return err;
    }
    laid_out = ScanAndFormatJSONTo(data, JSONLayout::kIndent, piece, max_depth) != JSONKind::kInvalid;
    if (!laid_out) return Error::New("invalid JSON text");
    piece("\n");
    return err;
  };
  Result<StagedFile> staged = StageFileAtomicFrom(file, produce, 0644);
  if (!laid_out) return {Errorf("format %s json: %w", kind.word, Error::New("invalid JSON text")), {}};
  Error err = staged.ok() ? Error() : staged.error();
  if (!err) {
    // The file it replaces is read only when a version is due.
    if (old) {
      MaybeSnapshot(session, kind.word, vaultRelOf(paths, file), *old);
    } else if (st.st_mode != 0) {
      MaybeSnapshotFile(session, kind.word, vaultRelOf(paths, file), file);
    }
    // A creation never takes the place of a file that appeared meanwhile.
    if (base == kNoRevision) {
      err = staged->CommitNoReplace();
      if (IsError(err, kErrExist)) return {ErrEntryExists, std::string(kNoRevision)};
    } else {
      err = staged->Commit();
    }
  }
  if (IsError(err, ErrAssetStoredTooLarge)) return {StoredTooLarge(kind), {}};
  if (err) return {Errorf("write %s: %w", kind.word, err), {}};
  QLOG("%s saved (name=%s, %d bytes)", kind.log_tag, name, written);
  return {Error(), hasher.Finish()};
}

}  // namespace

Error SaveAsset(const VaultSession& session, const AssetKind& kind, std::string_view name, std::string_view data) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return paths.error();
  Result<std::string> file = AssetFilePath(**paths, kind, name);
  if (!file.ok()) return file.error();
  if (ScanJSON(data) != JSONKind::kObject) return catalog::NewError(kind.not_object_id);
  return WriteAssetFile(session, kind, **paths, *file, name, data, kMaxJSONDepth, std::nullopt,
                        /*follow_file=*/false)
      .err;
}

Error SaveUncheckedAsset(const VaultSession& session, const AssetKind& kind, std::string_view name,
                         std::string_view data, int max_depth) {
  return SaveAssetRevision(session, kind, name, data, std::nullopt, max_depth).err;
}

SavedRevision SaveAssetRevision(const VaultSession& session, const AssetKind& kind, std::string_view name,
                                std::string_view data, std::optional<std::string_view> base, int max_depth) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return {paths.error(), {}};
  // A new item goes exactly where its sender named it.
  if (base == kNoRevision) {
    if (Error err = ValidateNewEntryPath(utf8::TrimSpace(name), kind.ext)) return {err, {}};
  }
  if (Error err = ValidateNameLengths(utf8::TrimSpace(name), kind.ext)) return {err, {}};
  Result<std::string> file = AssetFilePath(**paths, kind, name);
  if (!file.ok()) return {file.error(), {}};
  if (base == kNoRevision) {
    const std::string& root = RootOf(**paths, kind);
    const std::string rel = file->substr(root.size() + 1, file->size() - root.size() - 1 - kind.ext.size());
    if (Error err = CheckNewEntries(root, rel, kind.ext)) return {err, {}};
    if (Error err = CheckFolderDepth(rel, /*folder=*/false)) return {err, {}};
  }
  // One valid value is an object exactly when it opens with a brace.
  const size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || data[first] != '{') return {catalog::NewError(kind.not_object_id), {}};
  if (data.size() <= kMaxAssetBytes) {
    if (!utf8::Valid(data)) return {ErrAssetNotUTF8, {}};
    if (JSONNestingDepth(data, kMaxAssetDepth) > kMaxAssetDepth) return {ErrAssetTooDeep, {}};
  }
  return WriteAssetFile(session, kind, **paths, *file, name, data, max_depth, base, /*follow_file=*/true);
}

Error DeleteAsset(const VaultSession& session, const AssetKind& kind, std::string_view name) {
  Result<ItemFile> item = CheckedItemFile(session, kind, name);
  if (!item.ok()) return item.error();
  const VaultPaths& vp = *item->paths;
  const std::string* file = &item->file;
  const struct stat& st = item->checked.st;
  if (!S_ISREG(st.st_mode)) return catalog::NewError(kind.not_found_id);
  if (!session.db) return ErrVaultNotOpen();
  if (Error err = EnsureDir(vp.TrashDir)) return Errorf("create trash dir: %w", err);
  const std::string trash_name = TrashFileName(NowNs(), BaseName(*file));
  if (Error err = RenameNoReplace(*file, vp.TrashDir + "/" + trash_name)) return Errorf("move to trash: %w", err);
  TrashDoc row;
  row.Kind = std::string(kind.word);
  row.Title = LibraryNameOf(vp, kind, *file);
  row.RelPath = vaultRelOf(vp, *file);
  row.TrashName = trash_name;
  row.FileSize = st.st_size;
  if (Error err = CreateTrashDoc(*session.db, row)) {
    QLOG("%s delete: trash record failed (name=%s): %v", kind.log_tag, name, err);
    return catalog::Errorf("service.error.recording_wastebin_failed_w_a83b92", err);
  }
  dropAssetFavorite(session, kind.word, utf8::TrimSpace(name));
  QLOG("%s deleted to trash (name=%s, trash=%s)", kind.log_tag, name, trash_name);
  return Error();
}

Error CreateAssetDir(const VaultSession& session, const AssetKind& kind, std::string_view path) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return paths.error();
  Result<std::string> dir = AssetDirPath(**paths, kind, path);
  if (!dir.ok()) return dir.error();
  if (*dir == RootOf(**paths, kind)) return catalog::NewError("service.error.please_provide_folder_name_713ade");
  if (Error err = ValidateNewEntryPath(utf8::TrimSpace(path))) return err;
  Result<VaultPath> checked = CheckAssetPath(session, **paths, kind, *dir, path);
  if (!checked.ok()) return checked.error();
  if (checked->st.st_mode != 0) return catalog::NewError("service.error.a_folder_with_this_name_already_exists_a398af");
  const std::string& root = RootOf(**paths, kind);
  if (Error err = CheckNewEntries(root, dir->substr(root.size() + 1))) return err;
  if (Error err = CheckFolderDepth(dir->substr(root.size() + 1), /*folder=*/true)) return err;
  if (Error err = EnsureDir(*dir)) return Errorf("create dir: %w", err);
  QLOG("%s dir created (path=%s)", kind.log_tag, path);
  return Error();
}

Error DeleteAssetDir(const VaultSession& session, const AssetKind& kind, std::string_view path) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return paths.error();
  Result<std::string> dir = AssetDirPath(**paths, kind, path);
  if (!dir.ok()) return dir.error();
  if (*dir == RootOf(**paths, kind)) return catalog::NewError("service.error.can_not_delete_root_directory_3f6487");
  Result<VaultPath> checked = CheckAssetPath(session, **paths, kind, *dir, path);
  if (!checked.ok()) return checked.error();
  if (!IsRealDir(*dir)) return catalog::NewError("service.error.folder_does_not_exist_1b4e52");
  Result<std::vector<DirEntry>> entries = ReadDir(*dir);
  if (!entries.ok()) return Errorf("read dir: %w", entries.error());
  if (!entries->empty()) {
    return catalog::NewError("service.error.folders_are_not_empty_please_remove_or_delete_co_ccb272");
  }
  if (Error err = RemoveDir(*dir)) return Errorf("remove dir: %w", err);
  QLOG("%s dir deleted (path=%s)", kind.log_tag, path);
  return Error();
}

Error RenameAsset(const VaultSession& session, const AssetKind& kind, std::string_view src, std::string_view new_name,
                  bool is_dir) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return paths.error();
  const VaultPaths& vp = **paths;
  const std::string name(utf8::TrimSpace(new_name));
  if (Error err = ValidateNewEntryName(name, is_dir ? std::string_view() : kind.ext)) return err;
  Result<std::string> cur = is_dir ? AssetDirPath(vp, kind, src) : AssetFilePath(vp, kind, src);
  if (!cur.ok()) return cur.error();
  if (is_dir && *cur == RootOf(vp, kind)) {
    return catalog::NewError("service.error.can_not_rename_root_directory_a8810f");
  }
  const std::string target = DirName(*cur) + "/" + name + (is_dir ? "" : std::string(kind.ext));
  const std::string noun = is_dir ? kFolderNoun : std::string(kind.noun);
  if (target == *cur) return catalog::NewError("service.error.name_unchanged_765ddc");
  Result<VaultPath> cur_checked = CheckAssetPath(session, vp, kind, *cur, src);
  if (!cur_checked.ok()) return cur_checked.error();
  Result<VaultPath> target_checked = CheckAssetPath(session, vp, kind, target, name);
  if (!target_checked.ok()) return target_checked.error();
  struct stat cur_st;
  if (!Exists(*cur, &cur_st)) return catalog::Errorf("service.error.s_does_not_exist_d6a146", noun);
  // A target that differs only in letter case is the same entry on a file
  // system that ignores case; on one that does not, it may be a sibling.
  struct stat target_st;
  const bool target_exists = Exists(target, &target_st);
  const bool same_entry = target_exists && target_st.st_dev == cur_st.st_dev && target_st.st_ino == cur_st.st_ino;
  if (target_exists && !(same_entry && EqualFold(target, *cur))) {
    return catalog::Errorf("service.error.a_s_with_this_name_already_exists_abe00e", noun);
  }
  const std::string_view ext = is_dir ? std::string_view() : kind.ext;
  if (Error err = CheckNoCaseTwin(DirName(*cur), BaseName(target), BaseName(*cur), ext)) return err;
  Error err;
  if (same_entry) {
    // The same entry under another letter case: only a rename over it
    // changes the name.
    err = Rename(*cur, target);
  } else {
    err = RenameNoReplace(*cur, target);
  }
  if (err) return Errorf("rename %s entry: %w", kind.word, err);
  MoveVersionsAbs(session, *cur, target);
  const std::string old_name = LibraryNameOf(vp, kind, *cur);
  const size_t slash = old_name.rfind('/');
  const std::string renamed = slash == std::string::npos ? name : old_name.substr(0, slash + 1) + name;
  relocateAssetFavorite(session, kind.word, old_name, renamed, is_dir);
  QLOG("%s renamed (src=%s, dst=%s, dir=%v)", kind.log_tag, src, name, is_dir);
  return Error();
}

Error MoveAsset(const VaultSession& session, const AssetKind& kind, std::string_view src, std::string_view dst_dir,
                bool is_dir) {
  Result<const VaultPaths*> paths = PathsOf(session);
  if (!paths.ok()) return paths.error();
  const VaultPaths& vp = **paths;
  Result<std::string> cur = is_dir ? AssetDirPath(vp, kind, src) : AssetFilePath(vp, kind, src);
  if (!cur.ok()) return cur.error();
  if (is_dir && *cur == RootOf(vp, kind)) return catalog::NewError("service.error.cannot_move_root_directory_ed8953");
  Result<std::string> dst = AssetDirPath(vp, kind, dst_dir);
  if (!dst.ok()) return dst.error();
  Result<VaultPath> cur_checked = CheckAssetPath(session, vp, kind, *cur, src);
  if (!cur_checked.ok()) return cur_checked.error();
  Result<VaultPath> dst_checked = CheckAssetPath(session, vp, kind, *dst, dst_dir);
  if (!dst_checked.ok()) return dst_checked.error();
  if (!IsRealDir(*dst)) return catalog::NewError("service.error.destination_folder_does_not_exist_c220aa");
  if (is_dir && (*dst == *cur || (*dst + "/").starts_with(*cur + "/"))) {
    return catalog::NewError("service.error.cannot_move_a_folder_into_itself_f837aa");
  }
  struct stat st;
  if (!Exists(*cur, &st)) return catalog::NewError("service.error.source_entry_does_not_exist_a722ac");
  const std::string target = *dst + "/" + BaseName(*cur);
  if (target == *cur) return catalog::NewError("service.error.already_in_this_folder_3b7fc4");
  Result<VaultPath> target_checked = CheckAssetPath(session, vp, kind, target, src);
  if (!target_checked.ok()) return target_checked.error();
  if (FileExists(target)) {
    return catalog::NewError("service.error.an_entry_with_the_same_name_already_exists_at_th_fe4b44");
  }
  // The entry is new in the destination: its name must be one every
  // system can hold beside the names there.
  const std::string_view ext = is_dir ? std::string_view() : kind.ext;
  const std::string base = BaseName(*cur);
  if (Error err = ValidateNewEntryName(std::string_view(base).substr(0, base.size() - ext.size()), ext)) return err;
  if (Error err = CheckNoCaseTwin(*dst, base, {}, ext)) return err;
  const std::string target_rel = target.substr(RootOf(vp, kind).size() + 1);
  if (Error err = CheckFolderDepth(target_rel, is_dir, is_dir ? FolderHeight(*cur) : 0)) return err;
  if (Error err = RenameNoReplace(*cur, target)) return Errorf("move %s entry: %w", kind.word, err);
  MoveVersionsAbs(session, *cur, target);
  relocateAssetFavorite(session, kind.word, LibraryNameOf(vp, kind, *cur), LibraryNameOf(vp, kind, target), is_dir);
  QLOG("%s moved (src=%s, dst_dir=%s, dir=%v)", kind.log_tag, src, dst_dir, is_dir);
  return Error();
}

}  // namespace qel
