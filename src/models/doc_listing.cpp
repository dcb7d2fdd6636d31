#include "models/doc_listing.h"

namespace qel {

Result<std::vector<DocListing>> ListDocListings(Database& db, std::string_view dir) {
  // A path that begins with dir + "/" sorts at or after it and before
  // dir + "0", "0" being the byte after "/"; no other path lies between.
  const std::string from = std::string(dir) + "/", to = std::string(dir) + "0";
  std::vector<DocListing> out;
  Error err = db.Query("SELECT rel_path, title, tags FROM documents WHERE rel_path >= ? AND rel_path < ? ORDER BY rel_path",
                       {from, to}, [&](const DbRow& row) {
                         out.push_back({row.Text(0), row.Text(1), row.Text(2)});
                         return Error();
                       });
  if (err) return err;
  return out;
}

}  // namespace qel
