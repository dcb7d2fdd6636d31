#include "service/documents/docmove.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/chunk.h"
#include "models/db.h"
#include "models/doclink.h"
#include "models/document.h"
#include "models/trash.h"
#include "service/documents/docmeta.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/favorite.h"
#include "service/documents/orderfile.h"
#include "service/documents/recent.h"
#include "service/documents/tagfile.h"
#include "service/documents/trash.h"
#include "service/documents/version.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kPostArea = "personal/post";

bool InsideArea(std::string_view p) { return p.starts_with("personal/post/"); }
bool AtOrInsideArea(std::string_view p) { return p == kPostArea || InsideArea(p); }

// The folders a delete or a folder creation may touch: the document area
// and the system folder, never the database, the trash or other data.
bool InDocumentArea(std::string_view p) { return AtOrInsideArea(p) || p == "system" || p.starts_with("system/"); }

Error CheckOpen(const VaultSession& session) {
  if (!session.vault || session.vault->paths.DocumentDir.empty() || !session.db) return ErrVaultNotOpen();
  return Error();
}

std::string_view ParentOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}
std::string_view BaseOf(std::string_view p) { return p.substr(p.rfind('/') + 1); }

Error OutsideArea(std::string_view path) {
  return catalog::Errorf("service.error.only_documents_folders_under_the_document_area_c_074a3b", path);
}

// The canonical form of `path`, which must lie in the document area.
Result<std::string> DocAreaPath(std::string_view path) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  if (!InDocumentArea(*rel)) return OutsideArea(path);
  return rel;
}

Error SameName(std::string_view path) {
  return catalog::Errorf("service.error.the_same_name_already_exists_for_the_target_posi_184892", path);
}

// The source of a move or rename (canonical `src`, inside the area by the
// lexical test): it must stay in the area through any link, and exist.
Result<VaultPath> ExistingSource(const VaultSession& session, const std::string& src, std::string_view src_in) {
  Result<VaultPath> checked = CheckVaultPath(session, src, kPostArea, src_in);
  if (!checked.ok()) return checked.error();
  if (checked->st.st_mode == 0) {
    return catalog::Errorf("service.error.source_path_does_not_exist_w_b22a23",
                           ErrnoError("lstat " + checked->full, ENOENT));
  }
  return checked;
}

}  // namespace

Error rewriteDocPaths(const VaultSession& session, std::string_view old_path, std::string_view new_path, bool folder) {
  if (Error err = CheckOpen(session)) return err;
  Database& db = *session.db;
  if (!folder) {
    if (Error err = UpdateDocPath(db, old_path, new_path)) {
      return catalog::Errorf("service.error.file_moved_but_index_update_failed_w_755c2a", err);
    }
    return Error();
  }
  Result<std::vector<Document>> rows = ListDocsByPrefix(db, old_path);
  if (!rows.ok()) return catalog::Errorf("service.error.file_moved_but_reading_index_failed_w_14b17a", rows.error());
  // One transaction: a failure leaves every row at its old path, which the
  // reconciliation at the next open finds again by content hash.
  Error err = db.WithTransaction([&]() -> Error {
    for (const Document& doc : *rows) {
      const std::string moved = std::string(new_path) + doc.RelPath.substr(old_path.size());
      if (Error e = UpdateDocPath(db, doc.RelPath, moved)) return e;
    }
    return Error();
  });
  if (err) return catalog::Errorf("service.error.file_moved_but_index_update_failed_w_755c2a", err);
  return Error();
}

namespace {

// Moves a moved document's tag sidecar along; a failure is logged and is
// the move's error (the move itself stands: its result carries the new
// path), so the manual tags are never lost without a word.
Error movedSidecar(const VaultSession& session, const std::string& src, const std::string& target) {
  Error err = moveDocTagsSidecar(session, src, target);
  if (!err) return Error();
  QLOG("dir: move tag sidecar failed (%s→%s): %v", src, target, err);
  return catalog::Errorf("service.error.moved_but_its_manual_tags_could_not_be_moved_alo_d29946", err);
}

}  // namespace

MoveResult MoveEntry(const VaultSession& session, std::string_view src_in, std::string_view dst_in) {
  if (Error err = CheckOpen(session)) return {{}, err};
  const std::string src = normalizeSlashPath(src_in);
  const std::string dst = normalizeSlashPath(dst_in);
  if (!InsideArea(src)) return {{}, catalog::Errorf("service.error.only_items_under_s_can_be_moved_27d596", kPostArea)};
  if (!AtOrInsideArea(dst)) {
    return {{}, catalog::Errorf("service.error.target_directory_must_be_located_s_down_e14190", kPostArea)};
  }
  if ((dst + "/").starts_with(src + "/")) {
    return {{}, catalog::NewError("service.error.cannot_move_a_folder_into_itself_or_a_child_fold_f0183e")};
  }
  const std::string target = dst + "/" + std::string(BaseOf(src));
  if (target == src)
    return {{}, catalog::NewError("service.error.already_in_the_target_directory_without_moving_f75f82")};
  // Both ends, and the new path, must stay in the area once links are
  // followed: a link there would carry the entry, or act, out of it.
  Result<VaultPath> src_checked = ExistingSource(session, src, src_in);
  if (!src_checked.ok()) return {{}, src_checked.error()};
  const std::string& src_full = src_checked->full;
  const struct stat& st = src_checked->st;
  const bool folder = S_ISDIR(st.st_mode);
  Result<VaultPath> dst_checked = CheckVaultPath(session, dst, kPostArea, dst_in);
  if (!dst_checked.ok()) return {{}, dst_checked.error()};
  if (!S_ISDIR(dst_checked->st.st_mode)) {
    return {{}, catalog::Errorf("service.error.destination_directory_does_not_exist_s_36032f", dst)};
  }
  Result<VaultPath> target_checked = CheckVaultPath(session, target, kPostArea);
  if (!target_checked.ok()) return {{}, target_checked.error()};
  const std::string& target_full = target_checked->full;
  if (target_checked->st.st_mode != 0) return {{}, SameName(target)};
  // The entry is new in the target folder: its name must be one every
  // system can hold beside the names there.
  if (Error err = ValidateNewEntryName(BaseOf(src))) return {{}, err};
  if (Error err = CheckNoCaseTwin(dst_checked->full, BaseOf(src))) return {{}, err};
  if (Error err = CheckFolderDepth(DocAreaRelative(target), folder, folder ? FolderHeight(src_full) : 0)) {
    return {{}, err};
  }
  LinkRewritePlan links = planLinkRewrite(session, src, folder);
  if (Error err = RenameNoReplace(src_full, target_full)) {
    if (IsError(err, kErrExist)) return {{}, SameName(target)};
    return {{}, catalog::Errorf("service.error.move_failed_w_96613e", err)};
  }
  relocateRecentPaths(session, src, target, folder);
  if (Error err = rewriteDocPaths(session, src, target, folder)) return {target, err};
  MoveVersions(session, src, target);
  if (Error err = removeFromDirOrder(session.vault->paths, ParentOf(src), BaseOf(src))) {
    QLOG("dir: drop moved entry from order list failed (%s): %v", src, err);
  }
  relocateDocFavorites(session, src, target, folder);
  Error sidecar = folder ? Error() : movedSidecar(session, src, target);
  return {target, std::move(sidecar), applyLinkRewrite(session, std::move(links), src, target)};
}

MoveResult RenameEntry(const VaultSession& session, std::string_view src_in, std::string_view new_name_in) {
  if (Error err = CheckOpen(session)) return {{}, err};
  const std::string src = normalizeSlashPath(src_in);
  if (!InsideArea(src)) {
    return {{}, catalog::Errorf("service.error.only_items_under_s_can_be_renamed_e7f012", kPostArea)};
  }
  std::string new_name(utf8::TrimSpace(new_name_in));
  if (Error err = ValidateEntryName(new_name)) return {{}, err};
  Result<VaultPath> src_checked = ExistingSource(session, src, src_in);
  if (!src_checked.ok()) return {{}, src_checked.error()};
  const std::string& src_full = src_checked->full;
  const struct stat& st = src_checked->st;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !utf8::ToLower(new_name).ends_with(".md")) new_name += ".md";
  if (Error err = ValidateNewEntryName(new_name)) return {{}, err};
  const std::string target = std::string(ParentOf(src)) + "/" + new_name;
  if (target == src) return {{}, catalog::NewError("service.error.name_unchanged_765ddc")};
  Result<VaultPath> target_checked = CheckVaultPath(session, target, kPostArea);
  if (!target_checked.ok()) return {{}, target_checked.error()};
  const std::string& target_full = target_checked->full;
  const struct stat& target_st = target_checked->st;
  // Only a change of letter case of the very same file (a case-insensitive
  // file system shows it under both names) may rename onto an existing name;
  // a different file there is never replaced.
  bool same_file = false;
  if (target_st.st_mode != 0) {
    same_file =
        utf8::ToLower(target) == utf8::ToLower(src) && target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino;
    if (!same_file) return {{}, SameName(target)};
  }
  // Another case of its own name is the entry itself; of a sibling's, a
  // name that replaces the sibling's on a system that ignores case.
  if (Error err = CheckNoCaseTwin(DirName(src_full), new_name, BaseOf(src))) return {{}, err};
  LinkRewritePlan links = planLinkRewrite(session, src, folder);
  Error renamed;
  if (same_file) {
    renamed = Rename(src_full, target_full);
  } else {
    renamed = RenameNoReplace(src_full, target_full);
    if (IsError(renamed, kErrExist)) return {{}, SameName(target)};
  }
  if (renamed) return {{}, catalog::Errorf("service.error.rename_failed_w_9fc46c", renamed)};
  relocateRecentPaths(session, src, target, folder);
  if (Error err = rewriteDocPaths(session, src, target, folder)) return {target, err};
  MoveVersions(session, src, target);
  if (Error err = renameInDirOrder(session.vault->paths, ParentOf(src), BaseOf(src), new_name)) {
    QLOG("dir: rename in order list failed (%s→%s): %v", src, target, err);
  }
  if (!folder) {
    if (Result<uint64_t> id = EnsureDocIndexed(session, target); !id.ok()) {
      QLOG("failed to refresh index after rename (%s): %v", target, id.error());
    }
  }
  relocateDocFavorites(session, src, target, folder);
  Error sidecar = folder ? Error() : movedSidecar(session, src, target);
  return {target, std::move(sidecar), applyLinkRewrite(session, std::move(links), src, target)};
}

Error CreateDir(const VaultSession& session, std::string_view path) {
  if (Error err = CheckOpen(session)) return err;
  if (Error err = ValidateNewEntryPath(path)) return err;
  Result<std::string> rel = DocAreaPath(path);
  if (!rel.ok()) return rel.error();
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  // A file or a link in the way is the request's fault, not the disk's.
  if (checked->st.st_mode != 0 && !S_ISDIR(checked->st.st_mode)) {
    return catalog::Errorf("service.error.something_other_than_a_folder_already_has_this_n_8afa90", checked->rel);
  }
  if (Error err = CheckNewEntries(session.vault->paths.DocumentDir, checked->rel)) return err;
  if (Error err = CheckFolderDepth(DocAreaRelative(checked->rel), /*folder=*/true)) return err;
  Error err = EnsureDir(checked->full, 0755);
  const int code = ErrnoOf(err);
  if (code == ENOTDIR || code == EEXIST) {
    return catalog::Errorf("service.error.something_other_than_a_folder_already_has_this_n_8afa90", checked->rel);
  }
  return err;
}

Error DeleteDir(const VaultSession& session, std::string_view path) {
  if (Error err = CheckOpen(session)) return err;
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  // The area's own folder is a root as well: an empty one must stay.
  if (*rel == "personal" || *rel == "system" || *rel == kPostArea)
    return catalog::NewError("service.error.cannot_delete_the_root_directory_c92a36");
  if (!InDocumentArea(*rel)) return OutsideArea(path);
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  const std::string& full = checked->full;
  if (checked->st.st_mode == 0) return catalog::NewError("service.error.folder_does_not_exist_1b4e52");
  // A link is not a folder of the vault, wherever it leads.
  if (!S_ISDIR(checked->st.st_mode)) return catalog::Errorf("service.error.not_a_folder_s_053e80", checked->rel);
  Result<std::vector<DirEntry>> entries = ReadDir(full);
  if (!entries.ok()) return catalog::Errorf("service.error.reading_directory_failed_w_3e6cae", entries.error());
  if (!entries->empty())
    return catalog::NewError("service.error.directory_is_not_empty_please_remove_files_from_f3b0e8");
  return RemoveDir(full);
}

Error DeleteDoc(const VaultSession& session, std::string_view path) {
  if (Error err = CheckOpen(session)) return err;
  Result<std::string> rel_or = DocAreaPath(path);
  if (!rel_or.ok()) return rel_or.error();
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  // Folders go by DeleteDir, which deletes only an empty one: in the trash
  // a folder would take its documents' rows and search entries nowhere.
  if (S_ISDIR(checked->st.st_mode)) return catalog::Errorf("service.error.not_a_document_s_7a6532", path);
  const std::string rel = *rel_or;
  Database& db = *session.db;
  std::optional<Document> doc;
  if (Result<Document> found = FindDocByPath(db, rel); found.ok()) doc = std::move(*found);
  if (doc) {
    CancelDocMeta(session, doc->ID);
    if (Error err = DeleteChunksByDoc(db, doc->ID)) QLOG("failed to delete chunks (doc %d): %v", doc->ID, err);
    if (Error err = DeleteLinksBySrc(db, doc->ID)) QLOG("failed to delete outgoing links (doc %d): %v", doc->ID, err);
    if (Error err = NullifyLinksToTarget(db, doc->ID)) {
      QLOG("failed to nullify inbound links (doc %d): %v", doc->ID, err);
    }
  }
  const std::string& trash_dir = session.vault->paths.TrashDir;
  if (Error err = EnsureDir(trash_dir, 0755)) {
    return catalog::Errorf("service.error.could_not_create_trash_directory_w_eae779", err);
  }
  const std::string full = GetDocFullPath(session, rel);
  struct stat st {};
  if (CurrentFileSystem().lstat(full, &st) == 0) {
    TrashDoc row;
    row.Kind = "doc";
    std::string base(BaseOf(rel));
    row.Title = base.ends_with(".md") ? base.substr(0, base.size() - 3) : base;
    if (doc && !doc->Title.empty()) row.Title = doc->Title;
    row.RelPath = rel;
    if (doc) {
      row.FileSize = doc->FileSize;
      row.Summary = doc->Summary;
      row.Tags = doc->Tags;
      row.ManualTags = doc->ManualTags;
    }
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    do {
      row.TrashName = TrashFileName(ns++, base);
    } while (FileExists(trash_dir + "/" + row.TrashName));
    // The row goes first, so a file in the trash is never without its row.
    if (Error err = CreateTrashDoc(db, row)) {
      return catalog::Errorf("service.error.could_not_write_trash_record_w_93e393", err);
    }
    if (Error err = RenameNoReplace(full, trash_dir + "/" + row.TrashName)) {
      if (Error undo = DeleteTrashDoc(db, row.ID)) QLOG("trash: drop row of failed delete (%s): %v", rel, undo);
      if (!IsError(err, kErrNotExist)) return catalog::Errorf("service.error.could_not_move_to_trash_w_407bd5", err);
    }
  }
  dropRecentDoc(session, rel);
  if (doc) {
    if (Error err = DeleteDocByPath(db, rel)) {
      return catalog::Errorf("service.error.could_not_clean_up_database_index_w_50bd6d", err);
    }
  }
  removeDocFavoriteByRelPath(session, rel);
  // The manual tags live on in the trash row; a sidecar left behind would
  // hand them to whatever is saved under this name next.
  if (Error err = removeDocTagsSidecar(session, rel); err && !IsError(err, kErrNotExist)) {
    QLOG("dir: remove tag sidecar of deleted document failed (%s): %v", rel, err);
    return catalog::Errorf("service.error.deleted_but_its_tag_file_could_not_be_removed_w_e1c025", err);
  }
  return Error();
}

}  // namespace qel
