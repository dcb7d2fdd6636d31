#include "models/doclink.h"

#include <utility>

namespace qel {

namespace {

Error ExecError(const Result<int64_t>& r) { return r.error(); }

}  // namespace

Error ReplaceDocLinks(Database& db, uint64_t src_doc_id, const std::vector<DocLink>& links) {
  return db.WithTransaction([&]() -> Error {
    if (Error err = DeleteLinksBySrc(db, src_doc_id)) return err;
    const TimeValue now = NowLocal();
    for (const DocLink& link : links) {
      DbArg target = link.TargetDocID ? DbArg(*link.TargetDocID) : DbArg(nullptr);
      auto r = db.Exec(
          "INSERT INTO doc_links (src_doc_id, target_doc_id, target_raw, created_at) VALUES (?, ?, ?, ?)",
          {src_doc_id, std::move(target), link.TargetRaw, now});
      if (!r.ok()) return r.error();
    }
    return Error();
  });
}

Error DeleteLinksBySrc(Database& db, uint64_t src_doc_id) {
  return ExecError(db.Exec("DELETE FROM doc_links WHERE src_doc_id = ?", {src_doc_id}));
}

Error NullifyLinksToTarget(Database& db, uint64_t target_doc_id) {
  return ExecError(
      db.Exec("UPDATE doc_links SET target_doc_id = NULL WHERE target_doc_id = ?", {target_doc_id}));
}

Result<std::vector<DocLink>> ListDanglingLinks(Database& db) {
  std::vector<DocLink> out;
  Error err = db.Query(
      "SELECT id, src_doc_id, target_raw, created_at FROM doc_links WHERE target_doc_id IS NULL "
      "ORDER BY id",
      {}, [&](const DbRow& row) -> Error {
        DocLink l;
        l.ID = static_cast<uint64_t>(row.Int(0));
        l.SrcDocID = static_cast<uint64_t>(row.Int(1));
        l.TargetRaw = row.Text(2);
        Result<TimeValue> created = row.Time(3);
        if (!created.ok()) return created.error();
        l.CreatedAt = *created;
        out.push_back(std::move(l));
        return Error();
      });
  if (err) return err;
  return out;
}

Error ResolveDanglingLink(Database& db, uint64_t link_id, uint64_t target_doc_id) {
  return ExecError(
      db.Exec("UPDATE doc_links SET target_doc_id = ? WHERE id = ?", {target_doc_id, link_id}));
}

Result<std::vector<BacklinkDoc>> ListBacklinks(Database& db, uint64_t target_doc_id, int limit) {
  static constexpr char kSQL[] =
      "SELECT DISTINCT d.id AS doc_id, d.title, d.rel_path, d.updated_at FROM doc_links l "
      "JOIN documents d ON d.id = l.src_doc_id WHERE l.target_doc_id = ? "
      "ORDER BY d.updated_at DESC";
  std::vector<BacklinkDoc> out;
  auto read = [&](const DbRow& row) {
    out.push_back({static_cast<uint64_t>(row.Int(0)), row.Text(1), row.Text(2)});
    return Error();
  };
  Error err = limit > 0 ? db.Query(std::string(kSQL) + " LIMIT ?", {target_doc_id, limit}, read)
                        : db.Query(kSQL, {target_doc_id}, read);
  if (err) return err;
  return out;
}

Result<std::vector<Document>> ListDocRefs(Database& db) {
  std::vector<Document> out;
  Error err = db.Query("SELECT id, title, rel_path FROM documents ORDER BY id", {},
                       [&](const DbRow& row) {
                         Document d;
                         d.ID = static_cast<uint64_t>(row.Int(0));
                         d.Title = row.Text(1);
                         d.RelPath = row.Text(2);
                         out.push_back(std::move(d));
                         return Error();
                       });
  if (err) return err;
  return out;
}

namespace {

// Temporary objects: they live on this connection only and never reach
// the file.
constexpr const char* kDocRefsCounting[] = {
    "CREATE TEMP TABLE IF NOT EXISTS doc_refs_changes(n INTEGER NOT NULL)",
    "INSERT INTO temp.doc_refs_changes SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM temp.doc_refs_changes)",
    "CREATE TEMP TRIGGER IF NOT EXISTS doc_refs_insert AFTER INSERT ON main.documents "
    "BEGIN UPDATE doc_refs_changes SET n = n + 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS doc_refs_delete AFTER DELETE ON main.documents "
    "BEGIN UPDATE doc_refs_changes SET n = n + 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS doc_refs_update AFTER UPDATE OF id, title, rel_path ON main.documents "
    "WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.rel_path IS NOT NEW.rel_path "
    "BEGIN UPDATE doc_refs_changes SET n = n + 1; END",
};

}  // namespace

Result<DocRefsVersion> ReadDocRefsVersion(Database& db) {
  DocRefsVersion v;
  // The rollbacks first: a rollback after the count is read only makes
  // the version look newer than it is.
  v.rollbacks = db.RollbackCount();
  int64_t objects = 0;
  Error err = db.Query(
      "SELECT count(*) FROM sqlite_temp_master WHERE name IN "
      "('doc_refs_changes', 'doc_refs_insert', 'doc_refs_delete', 'doc_refs_update')",
      {}, [&](const DbRow& row) {
        objects = row.Int(0);
        return Error();
      });
  if (err) return err;
  if (objects != 4) {
    for (const char* sql : kDocRefsCounting) {
      if (Result<int64_t> r = db.Exec(sql); !r.ok()) return r.error();
    }
  }
  bool found = false;
  err = db.Query("SELECT n FROM temp.doc_refs_changes", {}, [&](const DbRow& row) {
    v.changes = row.Int(0);
    found = true;
    return Error();
  });
  if (err) return err;
  if (!found) return Errorf("doc refs version: no counter row");
  return v;
}

Result<std::vector<ResolvedLink>> ListResolvedLinks(Database& db) {
  std::vector<ResolvedLink> out;
  Error err = db.Query(
      "SELECT s.rel_path AS src_rel, t.rel_path AS target_rel FROM doc_links l "
      "JOIN documents s ON s.id = l.src_doc_id JOIN documents t ON t.id = l.target_doc_id "
      "WHERE l.target_doc_id IS NOT NULL AND l.src_doc_id <> l.target_doc_id",
      {}, [&](const DbRow& row) {
        out.push_back({row.Text(0), row.Text(1)});
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace qel
