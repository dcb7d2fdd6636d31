// The ranked document search route (GET /api/search); the search itself is
// service/search/search.h.
#ifndef QEL_CONTROLLER_SEARCH_H_
#define QEL_CONTROLLER_SEARCH_H_

#include "common/http.h"

namespace qel {

// GET /api/search?q=: 200 {"query", "results": [...], "total"}; 400 when q
// is empty; 500 when the search fails.
Response HandleSearch(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_SEARCH_H_
