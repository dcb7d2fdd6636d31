// The index-rebuild route.
#ifndef QEL_CONTROLLER_INDEX_REBUILD_H_
#define QEL_CONTROLLER_INDEX_REBUILD_H_

#include "common/http.h"

namespace qel {

// POST /api/index/rebuild {"path"} (optional): re-indexes that document, or
// the whole vault without one, and hands what is due to the metadata
// worker. 200 {"message", "scheduled"}; 400 for a body that is not a JSON
// object or a path that is not a text (rebuilding everything by mistake
// would pay for every AI call again); 500 with the failure's text.
Response HandleRebuildIndex(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_INDEX_REBUILD_H_
