// The mind-map library routes (see controller/asset.h for their shape).
#ifndef QEL_CONTROLLER_MINDMAP_H_
#define QEL_CONTROLLER_MINDMAP_H_

#include "common/http.h"

namespace qel {

Response ListMindmaps(const Request& req);
Response GetMindmap(const Request& req);
Response SaveMindmap(const Request& req);
Response DeleteMindmap(const Request& req);
Response RenameMindmap(const Request& req);
Response MoveMindmap(const Request& req);
Response CreateMindmapDir(const Request& req);
Response DeleteMindmapDir(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_MINDMAP_H_
