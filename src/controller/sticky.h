// The sticky-wall routes (/api/stickies...): list the wall, save it whole,
// create one card, and apply or undo a change of one card's text by
// compare-and-set (the confirmations of the assistant's proposals). The
// rules live in service/sticky.h.
#ifndef QEL_CONTROLLER_STICKY_H_
#define QEL_CONTROLLER_STICKY_H_

#include "common/http.h"

namespace qel {

// GET /api/stickies: 200 {"stickies": [...]} in wall order.
Response ListStickies(const Request& req);
// POST /api/stickies {"stickies": [...], "deleted": [...] | null}:
// 200 {"message": "保存成功", "added": [...], "conflicts": [...]}.
Response SaveStickiesHandler(const Request& req);
// POST /api/stickies/create {"text", "list", "color"}: 200 {"sticky": card}.
Response CreateSticky(const Request& req);
// POST /api/stickies/apply and /revert {"id", "text", "expect"}: 200
// {"sticky": card}; 409 with the current card when its text is no longer
// `expect`; 404 for an unknown id.
Response ApplyStickyEdit(const Request& req);
Response RevertSticky(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_STICKY_H_
