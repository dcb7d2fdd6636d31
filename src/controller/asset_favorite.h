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

Response ListAssetFavorites(const Request& req);
Response GetAssetFavorite(const Request& req);
Response AddAssetFavorite(const Request& req);
Response RemoveAssetFavorite(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_ASSET_FAVORITE_H_
