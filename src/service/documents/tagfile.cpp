/*
 * Keeps a document's manual tags in step between its sidecar file, its row's column and its
 * full-text row. Setting tags writes them in that order, so a failure at the column leaves the
 * sidecar ahead, and ReconcileDocTags later copies sidecar to column. The migration copies the
 * other way, for rows with no sidecar yet; it has to run before the reconciliation, which reads a
 * missing sidecar as no tags and would empty those columns. Folder listings gathered beforehand
 * reach the reconciliation through SidecarListing, whose mutex guards both its folders and its
 * noted rows.
 */
#include "service/documents/tagfile.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/file_tree.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/caption.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/vault/statefile.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxManualTags = 20;

// The comma form the column holds: "a" and "b" give "a,b", an empty list gives "".
// ReconcileDocTags also compares tags in this form, so order and letter case count as differences.
std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// The names of the tag sidecars in the folder `dir`; nothing when it
// cannot be listed.
std::optional<std::unordered_set<std::string>> ListSidecarNames(const std::string& dir) {
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) return std::nullopt;
  std::unordered_set<std::string> names;
  for (DirEntry& e : *entries) {
    if (IsTagSidecarName(e.name)) names.emplace(std::move(e.name));
  }
  return names;
}

// The vault-relative folder of a document's path ("" at the top).
std::string_view FolderOf(std::string_view rel) {
  // The result is a view into `rel`, so it lasts only as long as the caller's string.
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Whether the document at `rel` may have a sidecar, by `names`, its
// folder's sidecars (null: its folder could not be listed). A path that
// is not a clean tree path may name its sidecar otherwise: always looked
// at. `buffer` is scratch space.
bool MayHaveSidecar(std::string_view rel, const std::unordered_set<std::string>* names, std::string& buffer) {
  if (names == nullptr || !IsCleanTreePath(rel)) return true;
  if (names->empty()) return false;
  // Must build the same name as docTagsSidecarPath. For a document at the top, rfind gives npos
  // and npos + 1 wraps to 0, so the whole of "Plan.md" is taken and ".Plan.md.tags.json" looked
  // up.
  buffer.assign(".").append(rel.substr(rel.rfind('/') + 1)).append(".tags.json");
  return names->count(buffer) > 0;
}

bool Open(const VaultSession& session) {
  // The vault pointer is tested before its paths are read; callers dereference both the vault and
  // the database once this holds.
  return session.vault && !session.vault->paths.DocumentDir.empty() && session.db;
}

// Replaces the full-text row of `doc` with its file's text and the merged
// tags. `read_failed`/`sync_failed` word the two failures.
Error ResyncFTS(const VaultSession& session, const Document& doc, const std::string& manual, bool* read_failed) {
  Result<std::string> text = ReadFile(GetDocFullPath(session, doc.RelPath));
  if (!text.ok()) {
    *read_failed = true;
    return text.error();
  }
  *read_failed = false;
  // `doc` was loaded before the column was updated, so its ManualTags may be the old ones; the new
  // tags come in as `manual`.
  return SyncFTS(*session.db, doc.ID, doc.Title, WithCaptionSearchText(session, *text), MergeDocTags(manual, doc.Tags));
}

}  // namespace

// A bare ".tags.json" passes too, but matches no document, since a lookup is for a whole name
// built from the document's own.
bool IsTagSidecarName(std::string_view name) { return name.starts_with('.') && name.ends_with(".tags.json"); }

void SidecarListing::Add(std::string folder, std::unordered_set<std::string> names) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second listing of a folder replaces the first whole, so names gone since then do not linger.
  // Rows already noted are not worked out again: add the folders first, then call NoteRows.
  folders_.insert_or_assign(std::move(folder), std::move(names));
}

const std::unordered_set<std::string>* SidecarListing::Find(std::string_view folder) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find(std::string(folder));
  // The pointer outlives the lock: adding other folders may rehash the map, but does not move its
  // elements.
  return it == folders_.end() ? nullptr : &it->second;
}

// With folder "a" listed as holding only ".x.md.tags.json", rows 7 (a/x.md) and 3 (a/y.md) leave
// just 7 noted. The lock is held throughout, so `names` cannot change under the loop.
void SidecarListing::NoteRows(const std::vector<DocFileStamp>& rows) {
  std::vector<uint64_t> ids;
  std::string buffer;
  std::lock_guard<std::mutex> lock(mu_);
  // Rows of one folder mostly come together: its listing is looked up once
  // for them.
  std::string_view last_folder;
  const std::unordered_set<std::string>* names = nullptr;
  for (const DocFileStamp& row : rows) {
    const std::string_view rel = row.RelPath;
    // The null test is needed for the first row: `last_folder` starts as "", which is also the top
    // folder, so a first row there would otherwise never get its listing.
    if (const std::string_view folder = FolderOf(rel); names == nullptr || folder != last_folder) {
      auto it = folders_.find(std::string(folder));
      // A row outside the folders listed: the tag step lists what it needs.
      if (it == folders_.end()) return;
      last_folder = folder;
      names = &it->second;
    }
    if (MayHaveSidecar(rel, names, buffer)) ids.push_back(row.ID);
  }
  std::sort(ids.begin(), ids.end());
  rows_ = std::move(ids);
}

const std::vector<uint64_t>* SidecarListing::RowsToLookAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty list and null differ: empty says that no row may have a sidecar, null that nothing is
  // known and the folders must be gone through.
  return rows_ ? &*rows_ : nullptr;
}

void SidecarListing::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // The noted rows were derived from these folders, so both go together.
  folders_.clear();
  rows_.reset();
}

std::string docTagsSidecarPath(const VaultPaths& paths, std::string_view rel_path) {
  const std::string full = JoinPath(paths.DocumentDir, rel_path);
  const size_t slash = full.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : full.substr(0, slash);
  const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  // The document's extension stays in the name, so Plan.md and Plan.txt in one folder have
  // separate sidecars.
  return dir + "/." + base + ".tags.json";
}

Result<std::vector<std::string>> readDocTagsSidecar(const VaultSession& session, std::string_view rel_path) {
  if (!Open(session)) return ErrVaultNotOpen();
  const std::string file = docTagsSidecarPath(session.vault->paths, rel_path);
  ojson value;
  if (Error err = readJSONFile(file, &value)) {
    if (IsError(err, kErrNotExist)) return std::vector<std::string>{};
    return err;
  }
  std::vector<std::string> tags;
  // A JSON null counts as no tags; any other value that is not an array is an error.
  if (value.is_null()) return tags;
  if (!value.is_array()) return Errorf("parse state file %s: %w", file, Error::New("not a list of tags"));
  for (const ojson& v : value) {
    // One entry that is not a string fails the whole read. ReconcileDocTags then skips the
    // document, and its column keeps the tags it had.
    if (!v.is_string()) return Errorf("parse state file %s: %w", file, Error::New("not a list of tags"));
    tags.push_back(v.get<std::string>());
  }
  return tags;
}

Error writeDocTagsSidecar(const VaultSession& session, std::string_view rel_path,
                          const std::vector<std::string>& tags) {
  // No tags means no file, so an empty array is never written here; the removal checks for an open
  // vault itself.
  if (tags.empty()) return removeDocTagsSidecar(session, rel_path);
  if (!Open(session)) return ErrVaultNotOpen();
  return writeJSONFileAtomic(docTagsSidecarPath(session.vault->paths, rel_path), ojson(tags));
}

Error removeDocTagsSidecar(const VaultSession& session, std::string_view rel_path) {
  if (!Open(session)) return ErrVaultNotOpen();
  const std::string file = docTagsSidecarPath(session.vault->paths, rel_path);
  Error err = RemoveFile(file);
  // A file where the sidecar's folder would be: there is no sidecar.
  if (ErrnoOf(err) == ENOTDIR) return Error();
  return err;
}

Error moveDocTagsSidecar(const VaultSession& session, std::string_view old_rel, std::string_view new_rel) {
  if (!Open(session)) return ErrVaultNotOpen();
  const std::string from = docTagsSidecarPath(session.vault->paths, old_rel);
  if (!FileExists(from)) return Error();
  const std::string to = docTagsSidecarPath(session.vault->paths, new_rel);
  // A rename does not create folders, so the target's must be there first. docTagsSidecarPath puts
  // a "/" before the name in every case, so rfind finds one.
  if (Error err = EnsureDir(to.substr(0, to.rfind('/')))) return err;
  return Rename(from, to);
}

// For example " Work ", "work", "" and "Home" become "Work" and "Home": the first spelling of a
// tag is kept, in its place.
std::vector<std::string> normalizeManualTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : tags) {
    std::string tag(utf8::TrimSpace(raw));
    if (tag.empty()) continue;
    if (!seen.insert(utf8::ToLower(tag)).second) continue;
    out.push_back(std::move(tag));
    // Counts the tags kept, not those sent, so blanks and repeats do not use up the limit; further
    // tags are dropped without an error.
    if (out.size() == kMaxManualTags) break;
  }
  return out;
}

Error SetManualTags(const VaultSession& session, std::string_view path, const std::vector<std::string>& tags) {
  if (!Open(session)) return ErrVaultNotOpen();
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  // The checked path, not the one sent, is used from here on, so that the row and the sidecar are
  // found by the same name.
  const std::string* rel = &checked->rel;
  Result<Document> doc = FindDocByPath(*session.db, *rel);
  if (!doc.ok() && IsError(doc.error(), ErrRecordNotFound())) {
    // No row has two causes, told apart by the path check's stat: a mode of 0 means nothing is on
    // disk, anything else is a file the index does not hold.
    if (checked->st.st_mode == 0) return catalog::Errorf("service.error.document_does_not_exist_s_b8c9db", *rel);
    return catalog::Errorf("service.error.document_has_not_been_indexed_w_4057f3", Error::New(*rel));
  }
  if (!doc.ok()) return catalog::Errorf("service.error.document_has_not_been_indexed_w_4057f3", doc.error());
  const std::vector<std::string> norm = normalizeManualTags(tags);
  // Written first because it is the truth: if this fails, the database is untouched.
  if (Error err = writeDocTagsSidecar(session, *rel, norm)) {
    return catalog::Errorf("service.error.saving_manual_tag_failed_w_6b1f16", err);
  }
  const std::string joined = JoinTags(norm);
  if (Error err = UpdateManualTags(*session.db, doc->ID, joined)) {
    return catalog::Errorf("service.error.saving_manual_tag_failed_w_6b1f16", err);
  }
  bool read_failed = false;
  if (Error err = ResyncFTS(session, *doc, joined, &read_failed)) {
    // Sidecar and column already hold the new tags here, so these errors say that the tags were
    // saved and only the full-text row was not refreshed.
    if (read_failed) return catalog::Errorf("service.error.label_saved_but_read_document_failed_w_4787ba", err);
    return catalog::Errorf("service.error.label_saved_but_sync_full_text_index_failed_w_3186e4", err);
  }
  return Error();
}

Error MigrateDocTagsToFiles() { return migrateDocTagsToFiles(CurrentSession()); }

Error migrateDocTagsToFiles(const VaultSession& session) {
  // With no vault open there is nothing to migrate, so this is a success, unlike in the calls
  // above.
  if (!Open(session)) return Error();
  Result<std::vector<Document>> docs = ListDocsWithManualTags(*session.db);
  if (!docs.ok()) return docs.error();
  for (const Document& doc : *docs) {
    std::vector<std::string> tags = splitTags(doc.ManualTags);
    if (tags.empty()) continue;
    // An existing sidecar is never overwritten, even when the column differs. This also lets a run
    // that ended on an error be repeated: the files it wrote are passed over.
    if (FileExists(docTagsSidecarPath(session.vault->paths, doc.RelPath))) continue;
    if (Error err = writeDocTagsSidecar(session, doc.RelPath, tags)) return err;
  }
  return Error();
}

void ReconcileDocTags(const BootJob& job, const SidecarListing* listed_before) {
  const VaultSession& session = job.session;
  if (!Open(session)) return;
  // A listing that noted the rows names all that may have a sidecar: with
  // the rows that hold tags, nothing else needs a look.
  const std::vector<uint64_t>* may_have = listed_before ? listed_before->RowsToLookAt() : nullptr;
  Result<std::vector<Document>> refs = ListDocTagRefs(*session.db, may_have != nullptr);
  if (!refs.ok()) {
    QLOG("[boot] ReconcileDocTags: list docs: %v", refs.error());
    return;
  }
  std::vector<uint64_t> ids;  // the rows to look at
  if (may_have != nullptr) {
    for (const Document& ref : *refs) ids.push_back(ref.ID);
    ids.insert(ids.end(), may_have->begin(), may_have->end());
    std::sort(ids.begin(), ids.end());
    // std::unique drops only neighbouring repeats, hence the sort: tagged rows 2 and 5 with noted
    // rows 5 and 9 give 2, 5, 9.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  } else {
    // The sidecars of each folder, from one listing of it: a document with
    // no sidecar and no tags in its row has nothing to reconcile, and most
    // documents are such. Null for a folder that cannot be listed.
    std::unordered_map<std::string_view, const std::unordered_set<std::string>*> listed;
    // Growing this vector moves the unique_ptrs, not the sets they own, so the raw pointers in
    // `listed` stay good.
    std::vector<std::unique_ptr<std::unordered_set<std::string>>> own;  // the folders listed here
    std::string buffer;
    for (const Document& ref : *refs) {
      const std::string_view dir = FolderOf(ref.RelPath);
      auto [folder, fresh] = listed.try_emplace(dir, nullptr);
      // True only for the first document of a folder, so a folder that cannot be listed is not
      // tried again for the others.
      if (fresh) {
        folder->second = listed_before ? listed_before->Find(dir) : nullptr;
        if (folder->second == nullptr) {
          if (auto names = ListSidecarNames(JoinPath(session.vault->paths.DocumentDir, dir))) {
            own.push_back(std::make_unique<std::unordered_set<std::string>>(std::move(*names)));
            folder->second = own.back().get();
          }
        }
      }
      // A row with tags is looked at even when its folder shows no sidecar, since its column must
      // then be emptied.
      if (!ref.ManualTags.empty() || MayHaveSidecar(ref.RelPath, folder->second, buffer)) ids.push_back(ref.ID);
    }
  }
  for (const uint64_t id : ids) {
    // Loaded again by id, as the path, tags and title may have changed since the refs were listed.
    Result<Document> row = FindDocByID(*session.db, id);
    if (!row.ok()) continue;  // deleted meanwhile
    const Document& doc = *row;
    Result<std::vector<std::string>> side = readDocTagsSidecar(session, doc.RelPath);
    if (!side.ok()) {
      QLOG("[boot] ReconcileDocTags: read sidecar %s: %v", doc.RelPath, side.error());
      continue;
    }
    // The sidecar may have been edited by hand, so it gets the same trimming, de-duplication and
    // limit as tags set through SetManualTags. A missing one gives "".
    const std::string want = JoinTags(normalizeManualTags(*side));
    // Already in step: neither the row is written nor the document's text read.
    if (want == JoinTags(splitTags(doc.ManualTags))) continue;
    if (Error err = UpdateManualTags(*session.db, doc.ID, want)) {
      QLOG("[boot] ReconcileDocTags: update column %s: %v", doc.RelPath, err);
      continue;
    }
    bool read_failed = false;
    if (Error err = ResyncFTS(session, doc, want, &read_failed)) {
      if (read_failed) {
        QLOG("[boot] ReconcileDocTags: read doc %s: %v", doc.RelPath, err);
      } else {
        QLOG("[boot] ReconcileDocTags: sync fts %s: %v", doc.RelPath, err);
      }
    }
  }
}

}  // namespace qel
