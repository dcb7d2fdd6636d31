/*
 * Serves the mind-map routes by passing each request, together with one shared route description,
 * to the matching generic asset handler. No request is read or checked here, so a change of
 * behaviour belongs in those handlers and a change of wording in the description.
 */
#include "controller/mindmap.h"

#include "controller/asset.h"

namespace qel {

namespace {

// Filled by position, so the entries must keep the order in which AssetRouteKind declares its
// fields. The ids are all plain strings: two swapped ones would still compile and would word the
// wrong failure.
const AssetRouteKind kMindmapRoutes = {
    &kMindmapKind,
    "api.error.could_not_list_mind_maps_detail_f411b8",
    "api.error.please_provide_the_chart_name_27a14e",
    "api.error.could_not_read_the_mind_map_detail_5e129f",
    "api.error.please_provide_map_names_and_data_65d3a9",
    "api.error.could_not_save_the_mind_map_detail_85f06f",
    "api.error.could_not_delete_the_mind_map_detail_288ee0",
};

}  // namespace

Response HandleListMindmaps(const Request& req) { return HandleListAssets(req, kMindmapRoutes); }
Response HandleGetMindmap(const Request& req) { return HandleGetAsset(req, kMindmapRoutes); }
Response HandleSaveMindmap(const Request& req) { return HandleSaveAsset(req, kMindmapRoutes); }
Response HandleDeleteMindmap(const Request& req) { return HandleDeleteAsset(req, kMindmapRoutes); }
Response HandleRenameMindmap(const Request& req) { return HandleRenameAsset(req, kMindmapRoutes); }
Response HandleMoveMindmap(const Request& req) { return HandleMoveAsset(req, kMindmapRoutes); }
Response HandleCreateMindmapDir(const Request& req) { return HandleCreateAssetDir(req, kMindmapRoutes); }
Response HandleDeleteMindmapDir(const Request& req) { return HandleDeleteAssetDir(req, kMindmapRoutes); }

}  // namespace qel
