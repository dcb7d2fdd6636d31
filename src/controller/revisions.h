// POST /api/revisions: the current revisions of the items a page has open,
// in one light request, so that the page notices files changed elsewhere
// (service/documents/revision.h).
#ifndef QEL_CONTROLLER_REVISIONS_H_
#define QEL_CONTROLLER_REVISIONS_H_

#include <cstddef>

#include "common/http.h"

namespace qel {

// The most items one request may ask about.
inline constexpr size_t kMaxRevisionItems = 200;

// POST /api/revisions {"items": [{"kind", "path"}, ...]}: 200 {"revisions":
// [...]}, one per item in order: the revision of its file, "none" when
// there is none, "" when the item's path is refused or its kind unknown.
// Kinds: "doc" (a vault-relative path), "whiteboard", "mindmap" and "sheet"
// (a library name), "sticky" (a card id). Writes nothing; a file known
// unchanged since it was last read costs one lstat. 400 "Invalid request"
// for a body of another shape or more than kMaxRevisionItems items.
Response HandleItemRevisions(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_REVISIONS_H_
