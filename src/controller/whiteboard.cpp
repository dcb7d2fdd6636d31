/*
 * Serves the whiteboard routes. The item and folder routes forward to the shared asset handlers,
 * and kWhiteboardRoutes tells those which kind to work on and which message ids to answer with.
 * The shape library does not go through them: its two handlers pass the text between the HTTP body
 * and the service without parsing it here.
 */
#include "controller/whiteboard.h"

#include <nlohmann/json.hpp>
#include <string>

#include "controller/asset.h"
#include "controller/reply.h"
#include "service/assets/whiteboard.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// Filled by position, so the ids must follow the member order of AssetRouteKind. They are all
// string literals: two swapped ones still compile and show up only as the wrong message.
const AssetRouteKind kWhiteboardRoutes = {
    &kWhiteboardKind,
    "api.error.failed_to_read_whiteboard_list_detail_a5c85a",
    "api.error.please_provide_the_name_of_the_whiteboard_f83c77",
    "api.error.failed_to_read_whiteboard_detail_98ef2d",
    "api.error.please_provide_whiteboard_names_and_data_230e70",
    "api.error.could_not_save_the_whiteboard_detail_4eafca",
    "api.error.failed_to_delete_whiteboard_detail_b80c02",
};

}  // namespace

Response HandleListWhiteboards(const Request& req) { return HandleListAssets(req, kWhiteboardRoutes); }
Response HandleGetWhiteboard(const Request& req) { return HandleGetAsset(req, kWhiteboardRoutes); }
Response HandleSaveWhiteboard(const Request& req) { return HandleSaveAsset(req, kWhiteboardRoutes); }
Response HandleDeleteWhiteboard(const Request& req) { return HandleDeleteAsset(req, kWhiteboardRoutes); }
Response HandleRenameWhiteboard(const Request& req) { return HandleRenameAsset(req, kWhiteboardRoutes); }
Response HandleMoveWhiteboard(const Request& req) { return HandleMoveAsset(req, kWhiteboardRoutes); }
Response HandleCreateWhiteboardDir(const Request& req) { return HandleCreateAssetDir(req, kWhiteboardRoutes); }
Response HandleDeleteWhiteboardDir(const Request& req) { return HandleDeleteAssetDir(req, kWhiteboardRoutes); }

Response HandleGetWhiteboardLibrary(const Request& req) {
  Result<std::string> data = GetExcalidrawLibrary(CurrentSession());
  if (!data.ok()) return DetailReply(req, 500, "api.error.failed_to_read_material_library_detail_e4fff2", data.error());
  // Sent as text under the JSON content type, so the library is not parsed and written anew on its
  // way out.
  return Text(200, std::move(*data), kJSONContentType);
}

Response HandleSaveWhiteboardLibrary(const Request& req) {
  // The body is handed over as received, and any refusal by the service answers 400.
  if (Error err = SaveExcalidrawLibrary(CurrentSession(), req.body)) {
    return DetailReply(req, 400, "api.error.failed_to_save_material_library_detail_3f133f", err);
  }
  return JSON(200, nlohmann::ordered_json{{"message", SuccessText(req, "api.success.saved")}});
}

}  // namespace qel
