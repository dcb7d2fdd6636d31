// The whiteboard library routes (see controller/asset.h for their shape).
#ifndef QEL_CONTROLLER_WHITEBOARD_H_
#define QEL_CONTROLLER_WHITEBOARD_H_

#include "common/http.h"

namespace qel {

Response HandleListWhiteboards(const Request& req);
Response HandleGetWhiteboard(const Request& req);
Response HandleSaveWhiteboard(const Request& req);
Response HandleDeleteWhiteboard(const Request& req);
Response HandleRenameWhiteboard(const Request& req);
Response HandleMoveWhiteboard(const Request& req);
Response HandleCreateWhiteboardDir(const Request& req);
Response HandleDeleteWhiteboardDir(const Request& req);

// GET /api/whiteboard/library: the shape library's bytes as they are ("null"
// without a file). POST /api/whiteboard/library: the body is the library.
Response HandleGetWhiteboardLibrary(const Request& req);
Response HandleSaveWhiteboardLibrary(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_WHITEBOARD_H_
