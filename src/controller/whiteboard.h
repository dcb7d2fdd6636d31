// The whiteboard library routes (see controller/asset.h for their shape).
#ifndef QEL_CONTROLLER_WHITEBOARD_H_
#define QEL_CONTROLLER_WHITEBOARD_H_

#include "common/http.h"

namespace qel {

Response ListWhiteboards(const Request& req);
Response GetWhiteboard(const Request& req);
Response SaveWhiteboard(const Request& req);
Response DeleteWhiteboard(const Request& req);
Response RenameWhiteboard(const Request& req);
Response MoveWhiteboard(const Request& req);
Response CreateWhiteboardDir(const Request& req);
Response DeleteWhiteboardDir(const Request& req);

// GET /api/whiteboard/library: the shape library's bytes as they are ("null"
// without a file). POST /api/whiteboard/library: the body is the library.
Response GetWhiteboardLibrary(const Request& req);
Response SaveWhiteboardLibrary(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_WHITEBOARD_H_
