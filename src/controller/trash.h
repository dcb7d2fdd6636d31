// The trash routes: list the entries by kind, restore one, purge one or
// all. The trash itself is service/documents/trash.h.
#ifndef QEL_CONTROLLER_TRASH_H_
#define QEL_CONTROLLER_TRASH_H_

#include "common/http.h"

namespace qel {

// GET /api/trash: 200 {"docs", "whiteboards", "mindmaps", "sheets",
// "conversations"}, each a list (never null) of {id, kind, title, rel_path,
// file_size, deleted_at}, newest first; entries of an unknown kind are
// listed under "docs". 500 when the rows cannot be read.
Response HandleListTrash(const Request& req);

// POST /api/trash/restore {"type", "id"} (both required): "doc" restores a
// document (200 {"message", "path"}), "chat" a conversation (200
// {"message"}), "whiteboard", "mindmap" and "sheet" a library item (200
// {"message", "path"}). 400 for a body that does not bind or an unknown
// type, 500 when the restore fails.
Response HandleRestoreTrash(const Request& req);

// POST /api/trash/purge {"type", "id", "all"} (none required): with "all"
// true the whole trash is emptied; otherwise "type" must be a known kind
// and entry "id" is purged. 400 for a body that does not bind or an unknown
// type, 500 when the purge fails.
Response HandlePurgeTrash(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_TRASH_H_
