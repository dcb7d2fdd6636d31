#include "service/document.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/docmeta.h"
#include "service/doclink.h"
#include "service/docpath.h"
#include "service/recent.h"
#include "service/version.h"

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

Error StatFile(const std::string& full, struct stat* st) {
  if (::stat(full.c_str(), st) != 0) {
    return catalog::Errorf("service.error.could_not_read_file_information_w_75a84d",
                           ErrnoError("stat " + full, errno));
  }
  return Error();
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

Result<DocContent> GetDoc(const VaultSession& session, std::string_view path) {
  if (Error err = CheckOpen(session)) return err;
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  const std::string full = GetDocFullPath(session, *rel);
  struct stat st;
  if (Error err = CheckInsideVault(session, full, path, &st)) return err;

  DocContent out;
  Result<std::string> text = ReadFile(full);
  if (!text.ok()) return catalog::Errorf("service.error.failed_to_read_file_w_226fca", text.error());
  out.content = std::move(text).value();
  Result<Document> row = FindDocByPath(*session.db, *rel);
  if (row.ok()) {
    out.doc = std::move(row).value();
  } else if (!IsError(row.error(), ErrRecordNotFound())) {
    return row.error();
  }
  return out;
}

Error SaveDoc(const VaultSession& session, std::string_view path, std::string_view content) {
  if (Error err = CheckOpen(session)) return err;
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  if (!IsSavableDocPath(*rel)) {
    return catalog::Errorf("service.error.only_md_files_outside_hidden_folders_can_be_83623d", path);
  }
  const std::string full = GetDocFullPath(session, *rel);
  struct stat st;
  if (Error err = CheckInsideVault(session, full, path, &st)) return err;

  // Nothing to do only when both the row and the file itself hold this
  // text: after an edit outside the app the row's hash alone would claim a
  // save that wrote nothing. Equal bytes are equal hashes, and cheaper.
  const std::string hash = HashContent(content);
  Result<Document> row = FindDocByPath(*session.db, *rel);
  Result<std::string> old = ReadFile(full);
  if (old.ok() && row.ok() && row->ContentHash == hash && *old == content) return Error();
  // A file that cannot be read (missing, locked) is simply not snapshotted.
  if (old.ok()) MaybeSnapshot(session, "doc", *rel, *old);

  if (Error err = EnsureDir(DirName(full), 0755)) {
    return catalog::Errorf("service.error.could_not_create_directory_w_6fa763", err);
  }
  // Temporary file, fsync, rename: a crash mid-save leaves the old text or
  // the new one, never a truncated file. An existing file keeps its mode.
  const mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 0777) : 0644;
  if (Error err = WriteFileAtomic(full, content, mode)) {
    return catalog::Errorf("service.error.could_not_write_file_w_b72291", err);
  }
  if (Error err = StatFile(full, &st)) return err;
  touchRecentDoc(session, *rel, ModTime(st));
  Result<uint64_t> id = indexDocContent(session, *rel, content, st.st_size);
  return id.error();
}

Result<uint64_t> EnsureDocIndexed(const VaultSession& session, std::string_view path) {
  if (Error err = CheckOpen(session)) return err;
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  const std::string full = GetDocFullPath(session, *rel);
  struct stat st;
  if (Error err = CheckInsideVault(session, full, path, &st)) return err;
  Result<std::string> text = ReadFile(full);
  if (!text.ok()) return catalog::Errorf("service.error.failed_to_read_file_w_226fca", text.error());
  if (Error err = StatFile(full, &st)) return err;
  return indexDocContent(session, *rel, *text, st.st_size);
}

Result<uint64_t> indexDocContent(const VaultSession& session, std::string_view rel_path,
                                 std::string_view text, int64_t file_size) {
  if (Error err = CheckOpen(session)) return err;
  Database& db = *session.db;

  Document doc;
  doc.ContentHash = HashContent(text);
  doc.Title = extractTitle(text, BaseName(rel_path));
  doc.RelPath = std::string(rel_path);
  doc.Category = rel_path.starts_with("system/") ? "system" : "personal";
  doc.FileSize = file_size;
  // A failed lookup counts as no row: the upsert below decides by path.
  Result<Document> old = FindDocByPath(db, rel_path);
  const bool first_indexing = !old.ok();
  if (!first_indexing) {
    doc.Summary = old->Summary;
    doc.Tags = old->Tags;
    doc.ManualTags = old->ManualTags;
    doc.MetaHash = old->MetaHash;
    doc.VecHash = old->VecHash;
    doc.CreatedAt = old->CreatedAt;
  }
  // updated_at: the upsert stamps the time of this indexing.
  Result<uint64_t> id = UpsertDoc(db, doc);
  if (!id.ok()) {
    return catalog::Errorf("service.error.update_of_database_index_failed_w_5ad6cf", id.error());
  }
  if (Error err = SyncFTS(db, doc.ID, doc.Title, text, MergeDocTags(doc.ManualTags, doc.Tags))) {
    return catalog::Errorf("service.error.synchronising_full_text_index_failed_w_73c303", err);
  }
  // Links are an index of their own; they never fail the indexing.
  if (Error err = SyncDocLinks(session, doc.ID, text)) {
    QLOG("failed to sync doc links (doc %d): %v", doc.ID, err);
  }
  if (first_indexing) {
    if (Error err = ReconnectDanglingLinks(session, doc)) {
      QLOG("failed to reconnect links to %s (doc %d): %v", doc.RelPath, doc.ID, err);
    }
  }
  if (doc.MetaHash != doc.ContentHash || doc.VecHash != kVecHashPrefix + doc.ContentHash) {
    MarkDocMetaDirty(session, doc.ID);
  }
  return doc.ID;
}

}  // namespace qel
