// The short form of the document rows that a listing of many documents
// needs: path, title and AI tags, read through the path index.
#ifndef QEL_MODELS_DOC_LISTING_H_
#define QEL_MODELS_DOC_LISTING_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/db.h"

namespace qel {

struct DocListing {
  std::string RelPath;
  std::string Title;
  std::string Tags;  // AI tags, comma-separated
};

// The rows under the folder `dir` (no trailing slash) as ListDocsByPrefix
// selects them (rel_path begins with dir + "/", compared exactly), in byte
// order of rel_path.
Result<std::vector<DocListing>> ListDocListings(Database& db, std::string_view dir);

}  // namespace qel

#endif  // QEL_MODELS_DOC_LISTING_H_
