// The version history routes of the editors' history panel. The service
// is service/assets/version_api.h.
#ifndef QEL_CONTROLLER_VERSION_H_
#define QEL_CONTROLLER_VERSION_H_

#include "common/http.h"

namespace qel {

// GET /api/versions?kind&path: 200 {"current": {"size", "mtime"} or null,
// "versions": [{"id", "ts", "size", "label", "named"}, ...]} newest first.
Response HandleListVersions(const Request& req);
// GET /api/version?kind&path&id: 200 {"kind", "path", "id", "content"};
// bytes that are not UTF-8 are sent with U+FFFD in their place.
Response HandleGetVersion(const Request& req);
// POST /api/version/save {"kind", "path", "label", "content"?}: a named
// version of the file's bytes, or of `content` when given (the file need
// not exist then).
Response HandleSaveVersion(const Request& req);
// POST /api/version/restore {"kind", "path", "id"} (id a decimal text).
Response HandleRestoreVersion(const Request& req);
// POST /api/version/purge {"kind", "path", "id"}.
Response HandlePurgeVersion(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_VERSION_H_
