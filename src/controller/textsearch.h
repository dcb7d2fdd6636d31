// The text search route (GET /api/textsearch); the search itself is
// service/search/textsearch.h.
#ifndef QEL_CONTROLLER_TEXTSEARCH_H_
#define QEL_CONTROLLER_TEXTSEARCH_H_

#include "common/http.h"

namespace qel {

// GET /api/textsearch?q=&case=1&word=1&regex=1 (each mode on only for "1"):
// 200 {"query", "files", "total", "truncated"}; a blank q finds nothing.
// A failure in regular-expression mode (above all an invalid expression)
// answers 200 {"files": [], "total": 0, "regex_error": true}; any other
// failure 500 with the search-failed text.
Response HandleTextSearch(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_TEXTSEARCH_H_
