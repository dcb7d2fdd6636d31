// The document favourite routes; the favourites live in service/documents/favorite.h.
#ifndef QEL_CONTROLLER_FAVORITE_H_
#define QEL_CONTROLLER_FAVORITE_H_

#include "common/http.h"

namespace qel {

// GET /api/favorites?limit= (0 to 100, else no limit): 200 {"docs"}; 500.
Response HandleListFavorites(const Request& req);
// GET /api/favorite?path=: 200 {"path", "favorited"}; 400.
Response HandleGetFavorite(const Request& req);
// POST /api/favorite {"path"}: 200 {"message", "path"}; 400, 500.
Response HandleAddFavorite(const Request& req);
// DELETE /api/favorite?path=: 200 {"message", "path"}; 400, 500.
Response HandleRemoveFavorite(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_FAVORITE_H_
