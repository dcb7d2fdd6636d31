// The folder routes of the document area: the tree, creating and deleting
// folders, moving, ordering and renaming entries. The rules live in
// service/documents/orderfile.h and service/documents/docmove.h; a handler checks presence,
// calls one service operation and words its failure.
#ifndef QEL_CONTROLLER_DIRECTORY_H_
#define QEL_CONTROLLER_DIRECTORY_H_

#include "common/http.h"

namespace qel {

// GET /api/dir: 200 {"tree"} (creating personal/post first); 500.
Response HandleGetDirTree(const Request& req);
// POST /api/dir {"path"}: 200 {"message", "path" as sent}; 400, 500.
Response HandleCreateDir(const Request& req);
// DELETE /api/dir?path=: 200 {"message", "path" as sent}; 400, 500.
Response HandleDeleteDir(const Request& req);
// POST /api/move {"src", "dst_dir"}: 200 {"message", "path"}; 400.
Response HandleMoveEntry(const Request& req);
// POST /api/order {"parent", "names"}: 200 {"message"}; 400.
Response HandleSetDirOrder(const Request& req);
// POST /api/rename {"src", "new_name"}: 200 {"message", "path"}; 400.
Response HandleRenameEntry(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_DIRECTORY_H_
