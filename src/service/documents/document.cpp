#include "service/documents/document.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/clock.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/documents/caption.h"
#include "service/documents/doclink.h"
#include "service/documents/docmeta.h"
#include "service/documents/docpath.h"
#include "service/documents/fts_due.h"
#include "service/documents/recent.h"
#include "service/documents/revision.h"
#include "service/documents/version.h"

namespace qel {

namespace {

constexpr char kVecHashPrefix[] = "v3:";

Error CheckOpen(const VaultSession& session) {
  if (!session.vault || session.vault->paths.DocumentDir.empty() || !session.db) {
    return ErrVaultNotOpen();
  }
  return Error();
}

// A save may only write a Markdown document outside every hidden folder.
// Without this a save could overwrite the database (.qel), plant a page in
// the trash or the versions, or write HTML or scripts among the attachments
// that the app later serves. `rel` is canonical, so it holds no "." or ".."
// element and any element beginning with "." is a hidden one.
bool IsSavableDocPath(std::string_view rel) {
  if (!rel.ends_with(".md")) return false;
  size_t start = 0;
  while (start < rel.size()) {
    if (rel[start] == '.') return false;
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

TimeValue ModTime(const struct stat& st) {
  using namespace std::chrono;
  return LocalTimeOf(TimeInstant(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// What a row records of its file (see Document::FileMtime).
struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t checked = 0;
};

// Defined below indexDocContent. With `prepared`, its title and link
// targets are taken instead of being worked out again. With `defer_fts`,
// the full-text row is only marked due (service/documents/fts_due.h).
Result<uint64_t> IndexDocText(const VaultSession& session, std::string_view rel_path, std::string_view text,
                              const FileStamp& stamp, const std::string& hash, IndexBatch* batch = nullptr,
                              PreparedDoc* prepared = nullptr, bool defer_fts = false);

// A document file read for its row: the text, and the file as it stood
// just before the read.
struct DocFile {
  std::string text;
  FileStamp stamp;
};

Result<DocFile> ReadDocFile(const std::string& full) {
  struct stat st;
  // Only a regular file: reading a pipe would wait for a writer.
  const int r = CurrentFileSystem().stat(full, &st);
  const int err = r < 0 ? -r : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) return catalog::Errorf("service.error.failed_to_read_file_w_226fca", ErrnoError("read " + full, err));
  DocFile out;
  out.stamp = FileStamp{st.st_size, FileTimeNs(st.st_mtim), WallClockNs()};
  Result<std::string> text = ReadFile(full);
  if (!text.ok()) return catalog::Errorf("service.error.failed_to_read_file_w_226fca", text.error());
  out.text = std::move(text).value();
  return out;
}

}  // namespace

std::vector<std::string> mergedTagList(std::string_view manual_tags, std::string_view ai_tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view list : {manual_tags, ai_tags}) {
    for (std::string& tag : splitTags(list)) {
      if (seen.insert(utf8::ToLower(tag)).second) out.push_back(std::move(tag));
    }
  }
  return out;
}

std::vector<std::string> mergedTagList(const Document& doc) { return mergedTagList(doc.ManualTags, doc.Tags); }

std::string MergeDocTags(std::string_view manual_tags, std::string_view ai_tags) {
  std::string out;
  for (const std::string& tag : mergedTagList(manual_tags, ai_tags)) {
    if (!out.empty()) out += ',';
    out += tag;
  }
  return out;
}

std::vector<std::string> splitTags(std::string_view tags) {
  std::string text;
  text.reserve(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags.substr(i, 3) == "\xEF\xBC\x8C") {  // U+FF0C FULLWIDTH COMMA
      text += ',';
      i += 2;
    } else {
      text += tags[i];
    }
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string_view tag = utf8::TrimSpace(std::string_view(text).substr(start, comma - start));
    if (!tag.empty()) out.emplace_back(tag);
    start = comma + 1;
  }
  return out;
}

namespace {

// "File does not exist: <rel>", which still is a kErrNotExist to callers
// that ask, without the system's wording or the vault's folder.
Error missingDocFile(const std::string& rel) {
  const Error shown = catalog::Errorf("service.error.file_does_not_exist_s_a1663a", rel);
  return Error::WithCause(shown.message(), shown.id(), kErrNotExist);
}

}  // namespace

Result<DocContent> GetDoc(const VaultSession& session, std::string_view path) {
  if (Error err = CheckOpen(session)) return err;
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  const std::string* rel = &checked->rel;
  const std::string& full = checked->full;
  if (checked->st.st_mode == 0) return missingDocFile(*rel);
  if (S_ISDIR(checked->st.st_mode)) return catalog::Errorf("service.error.not_a_document_s_7a6532", *rel);

  DocContent out;
  const int64_t read_at = WallClockNs();
  Result<std::string> text = ReadFile(full);
  // A link to nothing, or a file removed since the check, is as missing as
  // one never there.
  if (!text.ok() && ErrnoOf(text.error()) == ENOENT) return missingDocFile(*rel);
  if (!text.ok()) return catalog::Errorf("service.error.failed_to_read_file_w_226fca", text.error());
  out.content = std::move(text).value();
  out.revision = RevisionOfRead(session, full, checked->st, out.content, read_at);
  Result<Document> row = FindDocByPath(*session.db, *rel);
  if (row.ok()) {
    out.doc = std::move(row).value();
  } else if (!IsError(row.error(), ErrRecordNotFound())) {
    return row.error();
  }
  return out;
}

Result<std::string> DocRevision(const VaultSession& session, std::string_view path) {
  if (Error err = CheckOpen(session)) return err;
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  Result<CurrentFile> current = CurrentRevision(session, checked->full, checked->st, kDefaultReadLimit);
  if (!current.ok()) return catalog::Errorf("service.error.failed_to_read_file_w_226fca", current.error());
  return std::move(current->revision);
}

Error SaveDoc(const VaultSession& session, std::string_view path, std::string_view content) {
  return SaveDocRevision(session, path, content, std::nullopt).err;
}

SavedRevision SaveDocRevision(const VaultSession& session, std::string_view path, std::string_view content,
                              std::optional<std::string_view> base) {
  if (Error err = CheckOpen(session)) return {err, {}};
  // A new document goes exactly where its sender named it.
  if (base == kNoRevision) {
    if (Error err = ValidateNewEntryPath(path)) return {err, {}};
  }
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return {rel.error(), {}};
  if (!IsSavableDocPath(*rel)) {
    return {catalog::Errorf("service.error.only_md_files_outside_hidden_folders_can_be_83623d", path), {}};
  }
  const std::string full = GetDocFullPath(session, *rel);
  std::shared_ptr<std::mutex> save_mu = FileSaveLock(full);
  std::lock_guard<std::mutex> save_lock(*save_mu);
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return {checked.error(), {}};
  struct stat st = checked->st;
  if (S_ISDIR(st.st_mode)) {
    return {catalog::Errorf("service.error.a_folder_already_has_this_name_s_f10b14", checked->rel), {}};
  }
  if (base == kNoRevision && st.st_mode == 0) {
    if (Error err = CheckNewEntries(session.vault->paths.DocumentDir, *rel)) return {err, {}};
  }
  if (st.st_mode == 0) {
    if (Error err = CheckFolderDepth(DocAreaRelative(*rel), /*folder=*/false)) return {err, {}};
  }
  const int64_t started = WallClockNs();

  std::optional<std::string> old;  // the file's bytes, when read
  std::optional<std::string> hash;
  std::optional<std::string> current;  // the file's revision, when known
  if (base) {
    // The file must still hold the bytes the text was made from. A file
    // that holds this very text already loses nothing (a save retried
    // after its reply was lost, say), but a creation never takes a name
    // that is in use.
    if (st.st_mode == 0) {
      current = std::string(kNoRevision);
    } else {
      current = KnownRevision(session, full, st);
    }
    if (!current) {
      const int64_t read_at = WallClockNs();
      Result<std::string> bytes = ReadFile(full);
      if (bytes.ok()) {
        // The editor posts its whole text on every pause: when the file
        // holds it already, it is hashed once.
        hash = HashContent(content);
        if (*bytes == content) {
          current = *hash;
          RememberRevision(session, full, st, *bytes, *hash, read_at);
        } else {
          current = RevisionOfRead(session, full, st, *bytes, read_at);
        }
        old = std::move(bytes).value();
      } else if (IsError(bytes.error(), kErrNotExist)) {
        current = std::string(kNoRevision);
      } else if (*base == kNoRevision) {
        return {ErrEntryExists, std::string(kNoRevision)};  // a folder, say
      } else {
        return {catalog::Errorf("service.error.failed_to_read_file_w_226fca", bytes.error()), {}};
      }
    }
    if (Error err = CompareRevision(*base, *current)) {
      if (!hash) hash = HashContent(content);
      if (*base == kNoRevision || *hash != *current) return {err, std::move(*current)};
    }
  }

  // A vault closed meanwhile gets nothing written.
  if (!session.db->IsOpen()) return {ErrVaultNotOpen(), {}};
  // Nothing to do only when both the row and the file itself hold this
  // text: after an edit outside the app the row's hash alone would claim a
  // save that wrote nothing. The file is read unless an earlier save found
  // it holding this very text and it has not been touched since. A file
  // known to hold other bytes (a save while typing) is written whatever
  // its row says, and the row is not looked up.
  if (current && !hash) hash = HashContent(content);
  Result<Document> row = current && *current != *hash ? Result<Document>(ErrRecordNotFound())
                                                      : FindDocByPath(*session.db, *rel);
  if (!row.ok() && IsError(row.error(), ErrVaultNotOpen())) return {row.error(), {}};
  if (row.ok()) {
    std::optional<std::string> known = KnownRevisionHolding(session, full, st, content);
    if (known && *known == row->ContentHash) return {Error(), std::move(*known)};
  }
  if (!hash) hash = HashContent(content);
  if (row.ok() && row->ContentHash == *hash) {
    if (!old) {  // else the compare above read it, and remembered it
      const int64_t read_at = WallClockNs();
      if (Result<std::string> text = ReadFile(full); text.ok()) {
        old = std::move(text).value();
        if (*old == content) RememberRevision(session, full, st, content, *hash, read_at);
      }
    }
    if (old && *old == content) return {Error(), std::move(*hash)};
  }
  if (Error err = EnsureDir(DirName(full), 0755)) {
    return {catalog::Errorf("service.error.could_not_create_directory_w_6fa763", err), {}};
  }
  // Temporary file, fsync, rename: a crash mid-save leaves the old text or
  // the new one, never a truncated file. An existing file keeps its mode.
  // The new text is flushed under its temporary name while a due version
  // of the old one is stored (their flushes overlap), and put in place only
  // once that version is durable. A file that cannot be read (missing,
  // locked) is simply not snapshotted.
  const mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 0777) : 0644;
  std::optional<Result<StagedFile>> staged;
  const std::function<void()> stage = [&] { staged = StageFileAtomic(full, content, mode); };
  if (old) {
    MaybeSnapshotWhile(session, "doc", *rel, *old, stage);
  } else if (st.st_mode != 0) {
    MaybeSnapshotFileWhile(session, "doc", *rel, full, stage);
  } else {
    stage();
  }
  // A creation never takes the place of a file that appeared meanwhile.
  const bool create = base == kNoRevision;
  Error written = !staged->ok() ? staged->error() : create ? (*staged)->CommitNoReplace() : (*staged)->Commit();
  if (create && IsError(written, kErrExist)) return {ErrEntryExists, std::string(kNoRevision)};
  if (written) return {catalog::Errorf("service.error.could_not_write_file_w_b72291", written), {}};
  // From here on the new text is in place: the save has succeeded. What
  // fails below leaves a row that the next vault open finds out of line
  // with its file and indexes again.
  const int64_t written_at = WallClockNs();
  FileStamp stamp{static_cast<int64_t>(content.size()), 0, 0};
  if (int r = CurrentFileSystem().stat(full, &st); r < 0) {
    // The row still takes the new text; with no file time it is one the
    // next vault open compares with its file.
    QLOG("[doc] saved %s, but cannot read its file information: %v", *rel, ErrnoError("stat " + full, -r));
    touchRecentDoc(session, *rel, NowLocal());
  } else {
    // The next save's compare then reads the file without hashing it.
    RememberRevision(session, full, st, content, *hash, written_at);
    touchRecentDoc(session, *rel, ModTime(st));
    stamp = FileStamp{st.st_size, FileTimeNs(st.st_mtim), started};
  }
  // The row and the links now; the full-text row after the reply, once the
  // typing pauses (or before the next search).
  const bool defer = DefersFullText(session);
  Result<uint64_t> id = IndexDocText(session, *rel, content, stamp, *hash, nullptr, nullptr, defer);
  if (!id.ok()) QLOG("[doc] saved %s, but indexing it failed (the next vault open does it): %v", *rel, id.error());
  if (id.ok() && defer) NoteFullTextDue(session);
  return {Error(), std::move(*hash)};
}

Result<uint64_t> EnsureDocIndexed(const VaultSession& session, std::string_view path, IndexBatch* batch) {
  if (Error err = CheckOpen(session)) return err;
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  // A folder never gets a row of its own.
  if (S_ISDIR(checked->st.st_mode)) return catalog::Errorf("service.error.not_a_document_s_7a6532", path);
  if (checked->st.st_mode == 0) return missingDocFile(checked->rel);
  const std::string* rel = &checked->rel;
  const std::string& full = checked->full;
  // The file is read and its row written while this holds the database. A
  // save writes its file before its row, so whichever of the two writes
  // the row last, the row holds what the file holds.
  Result<uint64_t> id = ErrVaultNotOpen();
  Error err = session.db->WithTransaction([&]() -> Error {
    Result<DocFile> file = ReadDocFile(full);
    if (!file.ok() && IsError(file.error(), kErrNotExist)) {
      id = missingDocFile(*rel);  // a link that leads nowhere
      return Error();
    }
    id = file.ok() ? IndexDocText(session, *rel, file->text, file->stamp, HashContent(file->text), batch)
                   : Result<uint64_t>(file.error());
    return Error();
  });
  if (err) return catalog::Errorf("service.error.update_of_database_index_failed_w_5ad6cf", err);
  return id;
}

PreparedDoc PrepareDocFile(const VaultSession& session, std::string_view path) {
  PreparedDoc out;
  out.rel = std::string(path);
  if (Error err = CheckOpen(session)) {
    out.error = err;
    return out;
  }
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) {
    out.error = checked.error();
    return out;
  }
  out.rel = checked->rel;
  if (S_ISDIR(checked->st.st_mode)) {
    out.error = catalog::Errorf("service.error.not_a_document_s_7a6532", path);
    return out;
  }
  if (checked->st.st_mode == 0) {
    out.error = missingDocFile(out.rel);
    return out;
  }
  // As ReadDocFile: only a regular file, looked at just before the read.
  const int r = CurrentFileSystem().stat(checked->full, &out.st);
  const int err = r < 0 ? -r : S_ISREG(out.st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    out.error = err == ENOENT ? missingDocFile(out.rel)
                              : catalog::Errorf("service.error.failed_to_read_file_w_226fca",
                                                ErrnoError("read " + checked->full, err));
    return out;
  }
  out.read_at = WallClockNs();
  Result<std::string> text = ReadFile(checked->full);
  if (!text.ok()) {
    out.error = IsError(text.error(), kErrNotExist)
                    ? missingDocFile(out.rel)
                    : catalog::Errorf("service.error.failed_to_read_file_w_226fca", text.error());
    return out;
  }
  out.full = checked->full;
  out.text = std::move(text).value();
  out.hash = HashContent(out.text);
  out.title = extractTitle(out.text, BaseName(out.rel));
  out.targets = extractLinkTargets(out.text);
  return out;
}

Result<uint64_t> IndexPreparedDoc(const VaultSession& session, PreparedDoc&& doc, IndexBatch* batch) {
  if (doc.error) return doc.error;
  if (Error err = CheckOpen(session)) return err;
  Result<uint64_t> id = ErrVaultNotOpen();
  bool again = false;
  Error err = session.db->WithTransaction([&]() -> Error {
    struct stat now;
    const auto same = [](const struct timespec& a, const struct timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (CurrentFileSystem().stat(doc.full, &now) != 0 || now.st_ino != doc.st.st_ino || now.st_dev != doc.st.st_dev ||
        now.st_size != doc.st.st_size || !same(now.st_mtim, doc.st.st_mtim) || !same(now.st_ctim, doc.st.st_ctim)) {
      again = true;
      return Error();
    }
    const FileStamp stamp{doc.st.st_size, FileTimeNs(doc.st.st_mtim), doc.read_at};
    id = IndexDocText(session, doc.rel, doc.text, stamp, doc.hash, batch, &doc);
    return Error();
  });
  if (err) return catalog::Errorf("service.error.update_of_database_index_failed_w_5ad6cf", err);
  if (again) return EnsureDocIndexed(session, doc.rel, batch);
  return id;
}

Result<bool> RecheckDocIndexed(const VaultSession& session, const Document& row, IndexBatch* batch) {
  if (Error err = CheckOpen(session)) return err;
  Result<VaultPath> checked = CheckVaultPath(session, row.RelPath);
  if (!checked.ok()) return checked.error();
  const std::string& full = checked->full;
  Result<bool> out = false;
  Error err = session.db->WithTransaction([&]() -> Error {
    Result<DocFile> file = ReadDocFile(full);
    if (!file.ok()) {
      out = file.error();
      return Error();
    }
    const std::string hash = HashContent(file->text);
    if (hash == row.ContentHash) {
      const FileStamp& s = file->stamp;
      out = false;
      if (Error e = UpdateDocFileStamp(*session.db, row.ID, hash, s.size, s.mtime, s.checked)) out = e;
      return Error();
    }
    Result<uint64_t> id = IndexDocText(session, row.RelPath, file->text, file->stamp, hash, batch);
    out = id.ok() ? Result<bool>(true) : Result<bool>(id.error());
    return Error();
  });
  if (err) return catalog::Errorf("service.error.update_of_database_index_failed_w_5ad6cf", err);
  return out;
}

bool FileMatchesRow(const DocFileStamp& row, const struct stat& st) {
  const int64_t mtime = FileTimeNs(st.st_mtim);
  return row.FileMtime != 0 && st.st_size == row.FileSize && mtime == row.FileMtime &&
         CheckedWellAfter(row.FileChecked, mtime);
}

Result<uint64_t> indexDocContent(const VaultSession& session, std::string_view rel_path, std::string_view text,
                                 int64_t file_size, IndexBatch* batch) {
  return IndexDocText(session, rel_path, text, FileStamp{file_size, 0, 0}, HashContent(text), batch);
}

namespace {

// indexDocContent with the text's hash computed already. Its writes share
// one transaction (one commit instead of one per step), with the outcomes
// of the steps as they would be apart: a failed full-text row or link
// step undoes only itself, and the row stays updated.
Result<uint64_t> IndexDocText(const VaultSession& session, std::string_view rel_path, std::string_view text,
                              const FileStamp& stamp, const std::string& hash, IndexBatch* batch,
                              PreparedDoc* prepared, bool defer_fts) {
  if (Error err = CheckOpen(session)) return err;
  Database& db = *session.db;

  Document doc;
  doc.ContentHash = hash;
  doc.Title = prepared != nullptr ? std::move(prepared->title) : extractTitle(text, BaseName(rel_path));
  doc.RelPath = std::string(rel_path);
  doc.Category = rel_path.starts_with("system/") ? "system" : "personal";
  doc.FileSize = stamp.size;
  doc.FileMtime = stamp.mtime;
  doc.FileChecked = stamp.checked;
  // What the full-text row holds: the text and its pictures' captions, read
  // before the transaction takes the database.
  const std::string captions = defer_fts ? std::string() : CaptionSearchSuffix(session, text);
  const std::string with_captions = captions.empty() ? std::string() : std::string(text) + captions;
  const std::string_view searched = captions.empty() ? text : std::string_view(with_captions);
  Error result;
  bool first_indexing = false;
  Error committed = db.WithTransaction([&]() -> Error {
    // A failed lookup counts as no row: the upsert below decides by path.
    Result<Document> old = FindDocByPath(db, rel_path);
    first_indexing = !old.ok();
    if (!first_indexing) {
      doc.Summary = old->Summary;
      doc.Tags = old->Tags;
      doc.ManualTags = old->ManualTags;
      doc.MetaHash = old->MetaHash;
      doc.VecHash = old->VecHash;
      doc.CreatedAt = old->CreatedAt;
    }
    // updated_at: the write stamps the time of this indexing. A new text
    // under the same title (typing) writes only what it changes.
    Result<uint64_t> id = !first_indexing && old->Title == doc.Title && old->Category == doc.Category
                              ? UpdateDocText(db, doc, *old, /*links_follow=*/batch == nullptr)
                              : UpsertDoc(db, doc);
    if (!id.ok()) {
      result = catalog::Errorf("service.error.update_of_database_index_failed_w_5ad6cf", id.error());
      return result;  // nothing to keep
    }
    if (batch != nullptr) {
      // The caller writes the rows and links of its batch together.
      // A text read for this indexing alone goes into the row itself.
      std::string content = prepared != nullptr && captions.empty() ? std::move(prepared->text) : std::string(searched);
      batch->fts_rows.push_back(
          FtsRow{doc.ID, doc.Title, std::move(content), MergeDocTags(doc.ManualTags, doc.Tags), first_indexing});
      PendingDocLinks& links = batch->links.emplace_back();
      links.id = doc.ID;
      links.content_hash = doc.ContentHash;
      if (prepared != nullptr) {
        links.SetTargets(prepared->targets);
      } else {
        links.SetTargets(extractLinkTargets(text));
      }
      links.first_indexing = first_indexing;
      return Error();
    }
    if (Error err = defer_fts ? MarkFtsDue(db, doc.ID)
                              : SyncFTS(db, doc.ID, doc.Title, searched, MergeDocTags(doc.ManualTags, doc.Tags))) {
      result = catalog::Errorf("service.error.synchronising_full_text_index_failed_w_73c303", err);
      return Error();  // the row stays updated
    }
    // Links are an index of their own; they never fail the indexing.
    if (Error err = SyncDocLinks(session, doc.ID, text, &doc.ContentHash)) {
      QLOG("failed to sync doc links (doc %d): %v", doc.ID, err);
      // The next link sweep makes them.
      if (Error e = ForgetLinkSource(db, doc.ID)) QLOG("failed to sync doc links (doc %d): %v", doc.ID, e);
    }
    if (first_indexing) {
      if (Error err = ReconnectDanglingLinks(session, doc)) {
        QLOG("failed to reconnect links to %s (doc %d): %v", doc.RelPath, doc.ID, err);
      }
    }
    return Error();
  });
  if (result) return result;
  if (committed) return catalog::Errorf("service.error.update_of_database_index_failed_w_5ad6cf", committed);
  if (doc.MetaHash != doc.ContentHash || doc.VecHash != kVecHashPrefix + doc.ContentHash) {
    MarkDocMetaDirty(session, doc.ID);
  }
  return doc.ID;
}

}  // namespace

}  // namespace qel
