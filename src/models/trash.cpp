/*
 * Keeps the trash_docs rows: creates, reads, lists and deletes them. Both reads share one SELECT
 * and one row decoder, and differ only in the clause they append. Only the database is touched
 * here, not the trashed files.
 */
#include "models/trash.h"

#include <utility>

namespace qel {

namespace {

// QueryTrash reads these columns by position, 0 to 9, so a change of order must be made in both
// places. It ends without a clause so that callers can add theirs.
constexpr char kSelectTrash[] =
    "SELECT id, kind, title, rel_path, trash_name, file_size, summary, tags, manual_tags, deleted_at "
    "FROM trash_docs";

Result<std::vector<TrashDoc>> QueryTrash(Database& db, const std::string& sql, std::initializer_list<DbArg> args) {
  std::vector<TrashDoc> out;
  Error err = db.Query(sql, args, [&](const DbRow& row) -> Error {
    TrashDoc t;
    t.ID = static_cast<uint64_t>(row.Int(0));
    t.Kind = row.Text(1);
    t.Title = row.Text(2);
    t.RelPath = row.Text(3);
    t.TrashName = row.Text(4);
    t.FileSize = row.Int(5);
    t.Summary = row.Text(6);
    t.Tags = row.Text(7);
    t.ManualTags = row.Text(8);
    Result<TimeValue> deleted = row.Time(9);
    if (!deleted.ok()) return deleted.error();
    t.DeletedAt = *deleted;
    out.push_back(std::move(t));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace

Error CreateTrashDoc(Database& db, TrashDoc& rec) {
  // Set before the insert, so it stays changed in rec even when the insert fails; ID and Kind
  // change only after success.
  rec.DeletedAt = NowLocal();
  uint64_t id = 0;
  // RETURNING hands the new id back as a result row, which is why an insert runs through Query.
  Error err = db.Query(
      "INSERT INTO trash_docs (kind, title, rel_path, trash_name, file_size, summary, tags, manual_tags, "
      "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {rec.Kind.empty() ? std::string("doc") : rec.Kind, rec.Title, rec.RelPath, rec.TrashName, rec.FileSize,
       rec.Summary, rec.Tags, rec.ManualTags, rec.DeletedAt},
      [&](const DbRow& row) {
        id = static_cast<uint64_t>(row.Int(0));
        return Error();
      });
  if (err) return err;
  rec.ID = id;
  if (rec.Kind.empty()) rec.Kind = "doc";
  return Error();
}

Result<TrashDoc> GetTrashDoc(Database& db, uint64_t id) {
  Result<std::vector<TrashDoc>> rows = QueryTrash(db, std::string(kSelectTrash) + " WHERE id = ? LIMIT 1", {id});
  if (!rows.ok()) return rows.error();
  // A query that matches nothing is no error, so an unknown id shows up only as an empty list.
  if (rows->empty()) return ErrRecordNotFound();
  return std::move(rows->front());
}

Result<std::vector<TrashDoc>> ListTrashDocs(Database& db) {
  return QueryTrash(db, std::string(kSelectTrash) + " ORDER BY deleted_at DESC", {});
}

Error DeleteTrashDoc(Database& db, uint64_t id) { return db.Exec("DELETE FROM trash_docs WHERE id = ?", {id}).error(); }

}  // namespace qel
