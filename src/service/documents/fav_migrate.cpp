// Favourites that older vaults kept in database tables, copied once into the
// favourites file at vault open (MigrateFavoritesToFile, boot_steps.h).
#include <set>
#include <string>
#include <utility>

#include "common/fileio.h"
#include "models/db.h"
#include "service/documents/favfile.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// The three legacy table names; only these ever reach the SQL text below.
constexpr const char* kLegacyTables[] = {"favorites", "favorites_legacy", "asset_favorites"};

// COUNT(*) yields one row even when nothing matches, so a false result means the table is absent
// and a failed query comes back as an error instead.
Result<bool> tableExists(Database& db, const char* name) {
  int64_t count = 0;
  Error err =
      db.Query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name}, [&](const DbRow& row) {
        count = row.Int(0);
        return Error();
      });
  if (err) return err;
  return count > 0;
}

// `column` is bound, but `table` is spliced into the SQL text unescaped, so pass only a fixed
// name. A table without the column counts 0 and gives false.
Result<bool> columnExists(Database& db, const char* table, const char* column) {
  int64_t count = 0;
  Error err = db.Query(std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "') WHERE name = ?", {column},
                       [&](const DbRow& row) {
                         count = row.Int(0);
                         return Error();
                       });
  if (err) return err;
  return count > 0;
}

// Stops at the first failed drop. IF EXISTS lets a later call pass over tables that are already
// gone and finish the rest.
Error dropFavoritesTables(Database& db) {
  for (const char* table : kLegacyTables) {
    Result<int64_t> r = db.Exec(std::string("DROP TABLE IF EXISTS ") + table);
    if (!r.ok()) return r.error();
  }
  return Error();
}

// Adds the (rel_path, created_at) rows of `sql` to `docs`, each path once.
Error readDocRows(Database& db, const std::string& sql, std::vector<favoriteEntry>* docs, std::set<std::string>* seen) {
  return db.Query(sql, {}, [&](const DbRow& row) {
    Result<TimeValue> at = row.Time(1);
    // One unreadable time ends the whole query with an error. The migration then returns before
    // writing or dropping, so the rows stay in their table.
    if (!at.ok()) return at.error();
    std::string path = row.Text(0);
    // The set keeps its own copy of the path, so `path` can still be moved into the entry. A path
    // seen before is skipped, which leaves the earlier entry's time in place.
    if (seen->insert(path).second) docs->push_back({std::move(path), *at});
    return Error();
  });
}

}  // namespace

// Needs an open vault. The favourites file itself marks the copy as done: while it is missing the
// tables are read and written out, and once it exists they are only dropped.
Error MigrateFavoritesToFile() {
  VaultSession session = CurrentSession();
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  const std::string path = favoritesFilePath(session.vault->paths);

  if (!FileExists(path)) {
    bool exists[3] = {};
    bool any = false;
    for (int i = 0; i < 3; ++i) {
      Result<bool> r = tableExists(db, kLegacyTables[i]);
      if (!r.ok()) return r.error();
      exists[i] = *r;
      any = any || *r;
    }
    // With no old table there is nothing to copy, so no file is created.
    if (!any) return Error();

    std::vector<favoriteEntry> docs;
    std::vector<assetFavoriteEntry> assets;
    std::set<std::string> seen_docs;
    std::set<std::pair<std::string, std::string>> seen_assets;
    // `favorites` is read before `favorites_legacy`, so its time wins for a path in both. Rows are
    // sorted within each table, not across them.
    if (exists[0]) {
      Result<bool> has_rel = columnExists(db, "favorites", "rel_path");
      if (!has_rel.ok()) return has_rel.error();
      Result<bool> has_doc_id = columnExists(db, "favorites", "doc_id");
      if (!has_doc_id.ok()) return has_doc_id.error();
      Error err;
      if (*has_rel) {
        err = readDocRows(db, "SELECT rel_path, created_at FROM favorites ORDER BY created_at ASC", &docs, &seen_docs);
      } else if (*has_doc_id) {
        // Rows in this form hold a document id, and the inner join leaves out ids that no document
        // has.
        err = readDocRows(db,
                          "SELECT d.rel_path, f.created_at FROM favorites f JOIN documents d ON "
                          "d.id = f.doc_id ORDER BY f.created_at ASC",
                          &docs, &seen_docs);
      }
      if (err) return err;
    }
    if (exists[1]) {
      if (Error err = readDocRows(db, "SELECT rel_path, created_at FROM favorites_legacy ORDER BY created_at ASC",
                                  &docs, &seen_docs)) {
        return err;
      }
    }
    if (exists[2]) {
      Error err = db.Query("SELECT kind, rel_path, created_at FROM asset_favorites ORDER BY created_at ASC", {},
                           [&](const DbRow& row) {
                             Result<TimeValue> at = row.Time(2);
                             if (!at.ok()) return at.error();
                             std::pair<std::string, std::string> key{row.Text(0), row.Text(1)};
                             if (seen_assets.insert(key).second) {
                               assets.push_back({std::move(key.first), std::move(key.second), *at});
                             }
                             return Error();
                           });
      if (err) return err;
    }
    favoritesFile file;
    // A list without rows stays unset, which is written as null and not as an empty array.
    if (!docs.empty()) file.documents = std::move(docs);
    if (!assets.empty()) file.assets = std::move(assets);
    // The write must come before the drop. If it fails, the tables are still there for the next
    // run to read.
    if (Error err = writeFavoritesFile(path, file)) return err;
  }
  return dropFavoritesTables(db);
}

}  // namespace qel
