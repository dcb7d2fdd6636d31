/*
 * Reads row counts and newest times of the graph's source tables in one statement and joins them
 * into a text. Failures come back as errors, whether the query returns one or throws.
 */
#include "models/graph.h"

#include <exception>

#include "common/logger.h"

namespace qel {

Result<std::string> GraphDataVersion(Database& db) {
  // Counts reveal a deletion that leaves the newest time unchanged. MAX over no rows is NULL,
  // which COALESCE turns into '', giving "v0@" for an empty table.
  static constexpr char kSQL[] =
      "SELECT (SELECT COUNT(*) FROM documents) AS doc_n, "
      "(SELECT COALESCE(CAST(MAX(updated_at) AS TEXT), '') FROM documents) AS doc_max, "
      "(SELECT COUNT(*) FROM conversations WHERE deleted_at IS NULL) AS conv_n, "
      "(SELECT COALESCE(CAST(MAX(updated_at) AS TEXT), '') FROM conversations WHERE deleted_at IS NULL) AS conv_max, "
      "(SELECT COUNT(*) FROM synonym_map) AS syn_n, "
      "(SELECT COALESCE(CAST(MAX(created_at) AS TEXT), '') FROM synonym_map) AS syn_max, "
      "(SELECT COUNT(*) FROM topic_vectors) AS vec_n, "
      "(SELECT COALESCE(CAST(MAX(created_at) AS TEXT), '') FROM topic_vectors) AS vec_max";
  try {
    std::string version;
    Error err = db.Query(kSQL, {}, [&](const DbRow& row) {
      version = Sprintf("d%d@%s|c%d@%s|s%d@%s|v%d@%s", row.Int(0), row.Text(1), row.Int(2), row.Text(3), row.Int(4),
                        row.Text(5), row.Int(6), row.Text(7));
      return Error();
    });
    if (err) return err;
    // The SELECT has no outer FROM and so yields one row; an empty text means the callback never
    // ran.
    if (version.empty()) return Error::New("graph data version: no row");
    return version;
  } catch (const std::exception& e) {
    QLOG("[graph] GraphDataVersion recovered from panic (nil-rows driver hiccup?): %v", e.what());
    return Errorf("graph data version query panicked: %v", e.what());
  }
}

}  // namespace qel
