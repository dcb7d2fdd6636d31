// The document routes: read, save, delete and tag a document, and the
// recent, related and backlinked documents. The rules live in
// service/documents/document.h, service/documents/docmove.h, service/documents/tagfile.h,
// service/documents/recent.h, service/search/related.h and service/documents/doclink.h.
#ifndef QEL_CONTROLLER_DOCUMENT_H_
#define QEL_CONTROLLER_DOCUMENT_H_

#include "common/http.h"

namespace qel {

// GET /api/doc?path=: 200 {"path" as sent, "content", and the row's
// members when indexed}; 400; 404 for any failure of the read.
Response HandleGetDoc(const Request& req);
// POST /api/doc {"path", "content"}: both must be present (an empty
// content is a valid text; a missing one is refused rather than saved as
// an empty document). 200 {"message", "path"}; 400, 500.
Response HandleSaveDoc(const Request& req);
// DELETE /api/doc?path=: 200 {"message", "path"}; 400, 500.
Response HandleDeleteDoc(const Request& req);
// POST /api/doc/tags {"path", "tags"}: 200 {"message", "path"}; 400, 500.
Response HandleSetManualTags(const Request& req);
// GET /api/doc/recent?limit= (1 to 50, default 8): 200 {"docs"}; 500.
Response HandleRecentDocs(const Request& req);
// GET /api/doc/related?path=&limit= (1 to 20, default 5): 200 {"docs"},
// null when nothing is related; 400, 500 (an unsafe path).
Response HandleRelatedDocs(const Request& req);
// GET /api/doc/backlinks?path=&limit= (1 to 100, default 20): 200 {"docs"},
// null for an unindexed path; 400, 500.
Response HandleBacklinks(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_DOCUMENT_H_
