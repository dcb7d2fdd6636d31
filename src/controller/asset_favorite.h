// The favourites routes of whiteboards, mind maps and sheets.
//
//   GET    /api/asset/favorites?kind=&limit=   {"items": [{name, path, created_at}]}
//   GET    /api/asset/favorite?kind=&path=     {"path", "favorited"}
//   POST   /api/asset/favorite {kind, path}    {"message", "path"}
//   DELETE /api/asset/favorite?kind=&path=     {"message", "path"}
//
// The kind must be "whiteboard", "mindmap" or "sheet" (else 400); the path
// is echoed as sent.
#ifndef QEL_CONTROLLER_ASSET_FAVORITE_H_
#define QEL_CONTROLLER_ASSET_FAVORITE_H_

#include "common/http.h"

namespace qel {

Response HandleListAssetFavorites(const Request& req);
Response HandleGetAssetFavorite(const Request& req);
Response HandleAddAssetFavorite(const Request& req);
Response HandleRemoveAssetFavorite(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_ASSET_FAVORITE_H_
