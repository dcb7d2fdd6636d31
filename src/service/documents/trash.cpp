/*
 * Copies documents into the vault's trash, moves entries back to their place and deletes entries
 * for good. Both restores read the row, check its kind and paths, pick a free target and rename
 * the file back; a document is then indexed again, while a conversation goes through a hook. A
 * restore or purge deletes the row last, so a failure that ends it earlier leaves the entry
 * listed. The functions share no state in memory: what they agree on is the trash folder and its
 * table.
 */
#include "service/documents/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "models/document.h"
#include "models/trash.h"
#include "service/documents/caption.h"
#include "service/documents/doclink.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/hooks.h"
#include "service/documents/recent.h"
#include "service/documents/tagfile.h"
#include "service/documents/version.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// Counted in bytes, not characters: a Chinese character usually takes three bytes in UTF-8.
constexpr size_t kMaxNameBytes = 255;
constexpr int kMaxAlternatives = 99;

// The extensions of the kinds a library or the chat keeps, longest first.
struct KindExt {
  std::string_view kind;
  std::string_view ext;
};
// The kind is compared with TrashDoc.Kind, and the extension includes its leading dot. "doc" is
// absent, which is how RestoreTrashAsset comes to refuse documents. No extension here is the tail
// of another, so at most one fits a name and the loops need no break.
constexpr KindExt kKindExts[] = {
    {"whiteboard", ".excalidraw.json"},
    {"sheet", ".sheet.json"},
    {"chat", ".chat.json"},
    {"mindmap", ".smm.json"},
};

// Run first by each public function that touches the database or the trash folder. An empty
// TrashDir must stop here: joined with "/" and a name, it would give a path at the root of the
// file system.
Error CheckSession(const VaultSession& session) {
  if (!session.vault || session.vault->paths.TrashDir.empty() || !session.db) return ErrVaultNotOpen();
  return Error();
}

int64_t NowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Slashes(std::string_view p) {
  std::string out(p);
  for (char& c : out) c = c == '\\' ? '/' : c;
  return out;
}

// Matches the lower-case ".md" only: "Plan.md" gives "Plan", while "Plan.MD" stays whole.
std::string WithoutMd(std::string name) {
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

// The row's path and trash file name, checked: the path must stay inside
// the vault and the name must be one plain name inside the trash folder.
struct EntryPaths {
  std::string rel;         // canonical
  std::string trash_file;  // absolute
};

// Both parts come from the database, so neither may reach a file call before this has passed. A
// bad trash name is reported with the same message as a bad path, naming the trash name.
Result<EntryPaths> CheckEntry(const VaultSession& session, const TrashDoc& row) {
  Result<std::string> rel = SafeRelPath(row.RelPath);
  if (!rel.ok()) return rel.error();
  if (ValidateEntryName(row.TrashName)) {
    return catalog::Errorf("service.error.illegal_path_s_017175", row.TrashName);
  }
  return EntryPaths{*rel, session.vault->paths.TrashDir + "/" + row.TrashName};
}

// Any lookup failure is reported as a missing record, with the underlying error kept inside the
// message.
Result<TrashDoc> ReadRow(const VaultSession& session, uint64_t id) {
  Result<TrashDoc> row = GetTrashDoc(*session.db, id);
  if (!row.ok()) return catalog::Errorf("service.error.the_wastebin_records_do_not_exist_w_1041f8", row.error());
  return row;
}

// The stem carries the folder too, so a candidate is a whole relative path: "personal/post/notes"
// and ".md" give "personal/post/notes (1).md". The answer only holds at the moment of the check;
// MoveBack's rename refuses to replace a file that appears afterwards.
Result<std::string> FreeTarget(const VaultSession& session, std::string_view rel, std::string_view stem,
                               std::string_view ext) {
  if (!FileExists(GetDocFullPath(session, rel))) return std::string(rel);
  for (int n = 1; n <= kMaxAlternatives; ++n) {
    std::string candidate = Sprintf("%s (%d)%s", stem, n, ext);
    if (!FileExists(GetDocFullPath(session, candidate))) return candidate;
  }
  return catalog::Errorf("service.error.the_original_path_has_been_occupied_and_no_alter_08e7e8", rel);
}

// Moves the entry's file back to `target` (canonical, free), creating its
// folder; the target must stay inside the vault through any link.
Error MoveBack(const VaultSession& session, const EntryPaths& entry, const std::string& target) {
  // Checked before EnsureDir, so that no folder is created outside the vault through a link
  // either.
  Result<VaultPath> checked = CheckVaultPath(session, target);
  if (!checked.ok()) return checked.error();
  const std::string& full = checked->full;
  if (Error err = EnsureDir(DirName(full), 0755)) {
    return catalog::Errorf("service.error.could_not_create_directory_w_6fa763", err);
  }
  if (Error err = RenameNoReplace(entry.trash_file, full)) {
    return catalog::Errorf("service.error.failed_to_restore_file_w_b77c35", err);
  }
  return Error();
}

// Runs when the file is already back, so a failure here is worded as a restore that worked with a
// leftover row.
Error CleanUpRow(const VaultSession& session, uint64_t id) {
  if (Error err = DeleteTrashDoc(*session.db, id)) {
    return catalog::Errorf("service.error.the_file_was_restored_but_the_clean_up_of_the_wa_525109", err);
  }
  return Error();
}

}  // namespace

std::string TrashFileName(int64_t unix_ns, std::string_view base_name) {
  const std::string prefix = std::to_string(unix_ns) + "_";
  std::string name = prefix + std::string(base_name);
  if (name.size() <= kMaxNameBytes) return name;

  std::string_view ext;
  // The kinds come first because the last dot alone would keep just ".json" of
  // "plan.excalidraw.json", and the cut could then remove the part that tells the kind.
  for (const KindExt& k : kKindExts) {
    if (base_name.ends_with(k.ext)) ext = k.ext;
  }
  if (ext.empty()) {
    const size_t dot = base_name.rfind('.');
    // A leading dot starts a name, not an extension. The 32 bytes include the dot; a longer tail
    // counts as part of the stem, so a late dot in a long sentence cannot use up the room.
    if (dot != std::string_view::npos && dot > 0 && base_name.size() - dot <= 32) ext = base_name.substr(dot);
  }
  std::string_view stem = base_name.substr(0, base_name.size() - ext.size());
  // With a 20-byte prefix and ".md" this leaves 255 - 20 - 3 = 232 bytes. For a stem of three-byte
  // characters, byte 232 is inside a character, so the loop below steps back to 231 and the name
  // ends up 254 bytes long. The whole name is known to be over 255 bytes here, so stem[keep] is
  // within the stem.
  size_t keep = kMaxNameBytes - prefix.size() - ext.size();
  if (keep >= stem.size()) keep = stem.size();
  // Never cut inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return prefix + std::string(stem.substr(0, keep)) + std::string(ext);
}

Error snapshotDocToTrash(const VaultSession& session, std::string_view path) {
  if (Error err = CheckSession(session)) return err;
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  const std::string* rel = &checked->rel;
  Result<std::string> bytes = ReadFile(checked->full);
  if (!bytes.ok()) {
    return catalog::Errorf("service.error.failed_to_read_original_document_w_635e28", bytes.error());
  }
  const std::string& trash_dir = session.vault->paths.TrashDir;
  if (Error err = EnsureDir(trash_dir, 0755)) {
    return catalog::Errorf("service.error.could_not_create_trash_directory_w_eae779", err);
  }
  TrashDoc row;
  row.Kind = "doc";
  // A fallback title, replaced below when the document has a row with a title of its own.
  row.Title = WithoutMd(BaseName(*rel));
  row.RelPath = Slashes(*rel);
  row.FileSize = static_cast<int64_t>(bytes->size());
  // Two copies within one nanosecond must not share a name.
  int64_t ns = NowNs();
  do {
    row.TrashName = TrashFileName(ns++, BaseName(*rel));
  } while (FileExists(trash_dir + "/" + row.TrashName));
  // The copy is on disk before its row is created, so a failed write leaves no row pointing at
  // nothing.
  if (Error err = WriteFileAtomic(trash_dir + "/" + row.TrashName, *bytes, 0644)) {
    return catalog::Errorf("service.error.could_not_write_to_trash_w_5a32f8", err);
  }
  // A document without a row is still copied; its entry then simply has no summary or tags to give
  // back.
  Result<Document> doc = FindDocByPath(*session.db, *rel);
  if (doc.ok()) {
    if (!doc->Title.empty()) row.Title = doc->Title;
    row.Summary = doc->Summary;
    row.Tags = doc->Tags;
    row.ManualTags = doc->ManualTags;
  }
  return CreateTrashDoc(*session.db, row);
}

Result<std::string> freeRelPath(const VaultSession& session, std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const size_t dot = rel.rfind('.');
  // The dot counts only after the last slash. For "a.b/readme" the cut is at the end, giving
  // "a.b/readme (1)" and not a changed folder name.
  const size_t cut =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) ? dot : rel.size();
  return FreeTarget(session, rel, rel.substr(0, cut), rel.substr(cut));
}

Result<std::string> freeAssetRelPath(const VaultSession& session, std::string_view rel, std::string_view ext) {
  // Cuts the whole kind extension, so "plan.excalidraw.json" becomes "plan (1).excalidraw.json";
  // freeRelPath would give "plan.excalidraw (1).json". A path without the extension is used whole
  // as the stem, and a numbered candidate gains the extension.
  const std::string_view stem = rel.ends_with(ext) ? rel.substr(0, rel.size() - ext.size()) : rel;
  return FreeTarget(session, rel, stem, ext);
}

RestoreResult RestoreTrashDoc(const VaultSession& session, uint64_t id) {
  if (Error err = CheckSession(session)) return {{}, err};
  Result<TrashDoc> row = ReadRow(session, id);
  if (!row.ok()) return {{}, row.error()};
  // The document restore puts back only what was a document.
  if (row->Kind != "doc") return {{}, catalog::Errorf("service.error.recovery_type_not_supported_s_03024f", row->Kind)};
  Result<EntryPaths> entry = CheckEntry(session, *row);
  if (!entry.ok()) return {{}, entry.error()};
  // Only a document comes back as one (a folder entry has no text to index):
  // refused before anything moves.
  struct stat entry_st;
  // lstat does not follow a link, so a symbolic link is refused as well as a folder. When the
  // entry is missing, the check passes and the rename in MoveBack reports the failure.
  if (CurrentFileSystem().lstat(entry->trash_file, &entry_st) == 0 && !S_ISREG(entry_st.st_mode)) {
    return {{}, catalog::Errorf("service.error.not_a_document_s_7a6532", entry->rel)};
  }
  Result<std::string> target = freeRelPath(session, entry->rel);
  if (!target.ok()) return {{}, target.error()};
  if (Error err = MoveBack(session, *entry, *target)) return {{}, err};

  // From here on the file is back. Later errors go into out.err and the path stays set, so the
  // caller can tell where the document landed.
  RestoreResult out{*target, Error()};
  const std::string full = GetDocFullPath(session, *target);
  touchRecentDoc(session, *target, statMtimeOf(full));
  Result<std::string> text = ReadFile(full);
  if (!text.ok()) {
    out.err = catalog::Errorf("service.error.the_file_has_been_restored_but_the_reading_faile_44922a", text.error());
    return out;
  }
  Document doc;
  doc.Title = extractTitle(*text, BaseName(*target));
  doc.RelPath = *target;
  doc.Category = target->starts_with("system/") ? "system" : "personal";
  doc.FileSize = static_cast<int64_t>(text->size());
  doc.Tags = row->Tags;
  doc.ManualTags = row->ManualTags;
  doc.Summary = row->Summary;
  doc.ContentHash = HashContent(*text);
  // A stored summary is taken to describe this same text, so its hash is the content hash; without
  // a summary the hash stays empty.
  doc.MetaHash = row->Summary.empty() ? std::string() : doc.ContentHash;
  Result<uint64_t> doc_id = UpsertDoc(*session.db, doc);
  if (!doc_id.ok()) {
    out.err = catalog::Errorf("service.error.the_file_has_been_restored_but_the_update_failed_ca8e6a", doc_id.error());
    return out;
  }
  // Searchable text includes the captions and both kinds of tags, so the document is found by a
  // manual tag as well as by a generated one.
  if (Error err = SyncFTS(*session.db, doc.ID, doc.Title, WithCaptionSearchText(session, *text),
                          MergeDocTags(doc.ManualTags, doc.Tags))) {
    out.err = catalog::Errorf("service.error.the_file_has_been_restored_but_the_synchronised_b4fa26", err);
    return out;
  }
  // This step and the two link steps below only log a failure: the text is already back and
  // indexed, and the entry is still cleaned up.
  if (Error err = writeDocTagsSidecar(session, *target, splitTags(doc.ManualTags))) {
    QLOG("failed to restore manual-tags sidecar (%s): %v", *target, err);
  }
  if (Error err = SyncDocLinks(session, doc.ID, *text)) {
    QLOG("failed to sync doc links on restore (doc %d): %v", doc.ID, err);
  }
  // SyncDocLinks handles the links written in this text; this handles links in other documents
  // that lost their target and may now find it under the restored path.
  if (Error err = ReconnectDanglingLinks(session, doc)) {
    QLOG("failed to reconnect links to %s (doc %d): %v", doc.RelPath, doc.ID, err);
  }
  out.err = CleanUpRow(session, id);
  return out;
}

RestoreResult RestoreTrashAsset(const VaultSession& session, uint64_t id) {
  if (Error err = CheckSession(session)) return {{}, err};
  Result<TrashDoc> row = ReadRow(session, id);
  if (!row.ok()) return {{}, row.error()};
  // Stays empty for a kind outside the table, "doc" included, and the restore is refused before
  // anything moves.
  std::string_view ext;
  for (const KindExt& k : kKindExts) {
    if (row->Kind == k.kind) ext = k.ext;
  }
  if (ext.empty()) return {{}, catalog::Errorf("service.error.recovery_type_not_supported_s_03024f", row->Kind)};
  Result<EntryPaths> entry = CheckEntry(session, *row);
  if (!entry.ok()) return {{}, entry.error()};
  Result<std::string> target = freeAssetRelPath(session, entry->rel, ext);
  if (!target.ok()) return {{}, target.error()};
  if (Error err = MoveBack(session, *entry, *target)) return {{}, err};

  RestoreResult out{*target, Error()};
  if (row->Kind == "chat") {
    // The conversation is known by its file name without the extension:
    // "personal/chat/u1.chat.json" gives "u1". It is taken from the target, not the old path, so a
    // numbered name is indexed under that name. The min keeps the size from wrapping when the name
    // is shorter than the extension.
    std::string uuid = BaseName(*target);
    uuid.resize(uuid.size() - std::min(uuid.size(), ext.size()));
    const DocumentsHooks hooks = DocumentsUpperCalls();
    // An unset hook counts as success. A failing one returns before the row is deleted, with the
    // path already set.
    if (Error err = hooks.reindex_conversation ? hooks.reindex_conversation(session, uuid) : Error()) {
      out.err = catalog::Errorf("service.error.the_file_has_been_restored_but_the_index_re_esta_d3323d", err);
      return out;
    }
  }
  out.err = CleanUpRow(session, id);
  if (out.err.ok()) QLOG("[trash] restored %s (path=%s)", row->Kind, *target);
  return out;
}

Error PurgeTrashDoc(const VaultSession& session, uint64_t id) {
  if (Error err = CheckSession(session)) return err;
  Result<TrashDoc> row = ReadRow(session, id);
  if (!row.ok()) return row.error();
  // A name that is not one plain name inside the trash folder names no
  // file this trash made: nothing is deleted for it but the row.
  if (ValidateEntryName(row->TrashName).ok()) {
    // The file goes before the row: if removal fails, the row remains and the purge can be tried
    // again. A file that is already gone is no failure.
    const std::string file = session.vault->paths.TrashDir + "/" + row->TrashName;
    // Any entry: a folder goes with what it holds (links inside are
    // removed, never followed), so the trash can always be emptied.
    if (Error err = RemoveTree(file)) return catalog::Errorf("service.error.could_not_delete_file_w_06fea9", err);
  }
  // The history under the entry's path also belongs to a live item that
  // stands there again: then it stays.
  Result<std::string> rel = SafeRelPath(row->RelPath);
  // PurgeVersions returns nothing, so trouble with the history does not keep the row. A row path
  // that fails the check leaves all history alone.
  if (rel.ok() && !FileExists(GetDocFullPath(session, *rel))) PurgeVersions(session, *rel);
  return DeleteTrashDoc(*session.db, id);
}

Error EmptyTrash(const VaultSession& session) {
  if (Error err = CheckSession(session)) return err;
  Result<std::vector<TrashDoc>> rows = ListTrashDocs(*session.db);
  if (!rows.ok()) return catalog::Errorf("service.error.reading_wastebin_failed_w_c9c7f6", rows.error());
  // Works through a list read once at the start. Entries purged before a failure stay purged, and
  // the rest keep their files and rows.
  for (const TrashDoc& row : *rows) {
    if (Error err = PurgeTrashDoc(session, row.ID)) return err;
  }
  return Error();
}

}  // namespace qel
