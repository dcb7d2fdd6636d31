// The topic graph route (GET /api/graph); the graph itself is
// service/search/graph.h, its cache service/search/graphcache.h.
#ifndef QEL_CONTROLLER_GRAPH_H_
#define QEL_CONTROLLER_GRAPH_H_

#include "common/http.h"

namespace qel {

// GET /api/graph?days=&min=&max=&merge=: 200 with the graph's JSON, 500
// {"error"} when it cannot be built. A value outside what a parameter
// takes means its automatic value: days 0 or 7..365 (else 0, all time),
// min "auto" or 0.3..0.9, max "auto" or 10..2000, merge "auto", "off" or
// 0.8..0.98.
Response HandleKnowledgeGraph(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_GRAPH_H_
