// The routes of the whiteboard, mind-map and sheet libraries, once over the
// kind table: each kind's handlers (controller/whiteboard.h, mindmap.h,
// sheet.h) pass their kind and the message ids that name it.
//
//   GET    /api/<kind>s                  {"tree": [nodes]}
//   GET    /api/<kind>?name=             {"data": document, "name", "revision"}
//   POST   /api/<kind>        {name, data, base_revision?}
//                                                   {"message", "name", "revision"}
//   DELETE /api/<kind>?name=             {"message", "name"}
//   POST   /api/<kind>/rename {src, new_name, type} {"message", "name"}
//   POST   /api/<kind>/move   {src, dst_dir, type}  {"message"}
//   POST   /api/<kind>/dir    {path}                {"message", "path"}
//   DELETE /api/<kind>/dir?path=         {"message", "path"}
//
// Names are passed to the service as sent (it trims and cleans them) and
// echoed as sent. A save that names the revision it was made from and
// finds another answers 409 (controller/reply.h, RevisionRefusedReply). Service refusals of save and delete answer 500, those of
// the other routes 400.
#ifndef QEL_CONTROLLER_ASSET_H_
#define QEL_CONTROLLER_ASSET_H_

#include <string_view>

#include "common/http.h"
#include "service/assets/asset.h"

namespace qel {

// The kind and the ids of the messages that name it.
struct AssetRouteKind {
  const AssetKind* kind;
  std::string_view list_failed;
  std::string_view missing_name;  // read and delete
  std::string_view read_failed;
  std::string_view save_bad_body;
  std::string_view save_failed;
  std::string_view delete_failed;
};

Response HandleListAssets(const Request& req, const AssetRouteKind& k);
Response HandleGetAsset(const Request& req, const AssetRouteKind& k);
Response HandleSaveAsset(const Request& req, const AssetRouteKind& k);
Response HandleDeleteAsset(const Request& req, const AssetRouteKind& k);
Response HandleRenameAsset(const Request& req, const AssetRouteKind& k);
Response HandleMoveAsset(const Request& req, const AssetRouteKind& k);
Response HandleCreateAssetDir(const Request& req, const AssetRouteKind& k);
Response HandleDeleteAssetDir(const Request& req, const AssetRouteKind& k);

}  // namespace qel

#endif  // QEL_CONTROLLER_ASSET_H_
