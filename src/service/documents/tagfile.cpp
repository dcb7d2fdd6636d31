#include "service/documents/tagfile.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_set>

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

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

bool Open(const VaultSession& session) {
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
  return SyncFTS(*session.db, doc.ID, doc.Title, WithCaptionSearchText(session, *text), MergeDocTags(manual, doc.Tags));
}

}  // namespace

std::string docTagsSidecarPath(const VaultPaths& paths, std::string_view rel_path) {
  const std::string full = JoinPath(paths.DocumentDir, rel_path);
  const size_t slash = full.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : full.substr(0, slash);
  const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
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
  if (value.is_null()) return tags;
  if (!value.is_array()) return Errorf("parse state file %s: %w", file, Error::New("not a list of tags"));
  for (const ojson& v : value) {
    if (!v.is_string()) return Errorf("parse state file %s: %w", file, Error::New("not a list of tags"));
    tags.push_back(v.get<std::string>());
  }
  return tags;
}

Error writeDocTagsSidecar(const VaultSession& session, std::string_view rel_path,
                          const std::vector<std::string>& tags) {
  if (tags.empty()) return removeDocTagsSidecar(session, rel_path);
  if (!Open(session)) return ErrVaultNotOpen();
  return writeJSONFileAtomic(docTagsSidecarPath(session.vault->paths, rel_path), ojson(tags));
}

Error removeDocTagsSidecar(const VaultSession& session, std::string_view rel_path) {
  if (!Open(session)) return ErrVaultNotOpen();
  const std::string file = docTagsSidecarPath(session.vault->paths, rel_path);
  return RemoveFile(file);
}

Error moveDocTagsSidecar(const VaultSession& session, std::string_view old_rel, std::string_view new_rel) {
  if (!Open(session)) return ErrVaultNotOpen();
  const std::string from = docTagsSidecarPath(session.vault->paths, old_rel);
  if (!FileExists(from)) return Error();
  const std::string to = docTagsSidecarPath(session.vault->paths, new_rel);
  if (Error err = EnsureDir(to.substr(0, to.rfind('/')))) return err;
  return Rename(from, to);
}

std::vector<std::string> normalizeManualTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : tags) {
    std::string tag(utf8::TrimSpace(raw));
    if (tag.empty()) continue;
    if (!seen.insert(utf8::ToLower(tag)).second) continue;
    out.push_back(std::move(tag));
    if (out.size() == kMaxManualTags) break;
  }
  return out;
}

Error SetManualTags(const VaultSession& session, std::string_view path, const std::vector<std::string>& tags) {
  if (!Open(session)) return ErrVaultNotOpen();
  Result<VaultPath> checked = CheckVaultPath(session, path);
  if (!checked.ok()) return checked.error();
  const std::string* rel = &checked->rel;
  Result<Document> doc = FindDocByPath(*session.db, *rel);
  if (!doc.ok()) return catalog::Errorf("service.error.document_has_not_been_indexed_w_4057f3", doc.error());
  const std::vector<std::string> norm = normalizeManualTags(tags);
  if (Error err = writeDocTagsSidecar(session, *rel, norm)) {
    return catalog::Errorf("service.error.saving_manual_tag_failed_w_6b1f16", err);
  }
  const std::string joined = JoinTags(norm);
  if (Error err = UpdateManualTags(*session.db, doc->ID, joined)) {
    return catalog::Errorf("service.error.saving_manual_tag_failed_w_6b1f16", err);
  }
  bool read_failed = false;
  if (Error err = ResyncFTS(session, *doc, joined, &read_failed)) {
    if (read_failed) return catalog::Errorf("service.error.label_saved_but_read_document_failed_w_4787ba", err);
    return catalog::Errorf("service.error.label_saved_but_sync_full_text_index_failed_w_3186e4", err);
  }
  return Error();
}

Error MigrateDocTagsToFiles() { return migrateDocTagsToFiles(CurrentSession()); }

Error migrateDocTagsToFiles(const VaultSession& session) {
  if (!Open(session)) return Error();
  Result<std::vector<Document>> docs = ListDocsByDir(*session.db, "");
  if (!docs.ok()) return docs.error();
  for (const Document& doc : *docs) {
    std::vector<std::string> tags = splitTags(doc.ManualTags);
    if (tags.empty()) continue;
    if (FileExists(docTagsSidecarPath(session.vault->paths, doc.RelPath))) continue;
    if (Error err = writeDocTagsSidecar(session, doc.RelPath, tags)) return err;
  }
  return Error();
}

void ReconcileDocTags(const BootJob& job) {
  const VaultSession& session = job.session;
  if (!Open(session)) return;
  Result<std::vector<Document>> docs = ListDocsByDir(*session.db, "");
  if (!docs.ok()) {
    QLOG("[boot] ReconcileDocTags: list docs: %v", docs.error());
    return;
  }
  for (const Document& doc : *docs) {
    Result<std::vector<std::string>> side = readDocTagsSidecar(session, doc.RelPath);
    if (!side.ok()) {
      QLOG("[boot] ReconcileDocTags: read sidecar %s: %v", doc.RelPath, side.error());
      continue;
    }
    const std::string want = JoinTags(normalizeManualTags(*side));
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
