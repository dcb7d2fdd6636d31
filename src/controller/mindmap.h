// The mind-map library routes (see controller/asset.h for their shape).
#ifndef QEL_CONTROLLER_MINDMAP_H_
#define QEL_CONTROLLER_MINDMAP_H_

#include "common/http.h"

namespace qel {

Response HandleListMindmaps(const Request& req);
Response HandleGetMindmap(const Request& req);
Response HandleSaveMindmap(const Request& req);
Response HandleDeleteMindmap(const Request& req);
Response HandleRenameMindmap(const Request& req);
Response HandleMoveMindmap(const Request& req);
Response HandleCreateMindmapDir(const Request& req);
Response HandleDeleteMindmapDir(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_MINDMAP_H_
