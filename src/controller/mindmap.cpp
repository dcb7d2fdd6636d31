#include "controller/mindmap.h"

#include "controller/asset.h"

namespace qel {

namespace {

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

Response ListMindmaps(const Request& req) { return ListAssetsRoute(req, kMindmapRoutes); }
Response GetMindmap(const Request& req) { return GetAssetRoute(req, kMindmapRoutes); }
Response SaveMindmap(const Request& req) { return SaveAssetRoute(req, kMindmapRoutes); }
Response DeleteMindmap(const Request& req) { return DeleteAssetRoute(req, kMindmapRoutes); }
Response RenameMindmap(const Request& req) { return RenameAssetRoute(req, kMindmapRoutes); }
Response MoveMindmap(const Request& req) { return MoveAssetRoute(req, kMindmapRoutes); }
Response CreateMindmapDir(const Request& req) { return CreateAssetDirRoute(req, kMindmapRoutes); }
Response DeleteMindmapDir(const Request& req) { return DeleteAssetDirRoute(req, kMindmapRoutes); }

}  // namespace qel
