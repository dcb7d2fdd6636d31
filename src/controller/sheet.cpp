#include "controller/sheet.h"

#include "controller/asset.h"

namespace qel {

namespace {

const AssetRouteKind kSheetRoutes = {
    &kSheetKind,
    "api.error.failed_to_read_spreadsheet_list_detail_9ec181",
    "api.error.please_provide_the_name_of_the_spreadsheet_9304dc",
    "api.error.failed_to_read_spreadsheet_detail_c0cb48",
    "api.error.please_provide_the_name_and_data_of_the_spreadsh_6c7b29",
    "api.error.could_not_save_the_spreadsheet_detail_5e387d",
    "api.error.failed_to_delete_spreadsheet_detail_fd48e3",
};

}  // namespace

Response ListSheets(const Request& req) { return ListAssetsRoute(req, kSheetRoutes); }
Response GetSheet(const Request& req) { return GetAssetRoute(req, kSheetRoutes); }
Response SaveSheet(const Request& req) { return SaveAssetRoute(req, kSheetRoutes); }
Response DeleteSheet(const Request& req) { return DeleteAssetRoute(req, kSheetRoutes); }
Response RenameSheet(const Request& req) { return RenameAssetRoute(req, kSheetRoutes); }
Response MoveSheet(const Request& req) { return MoveAssetRoute(req, kSheetRoutes); }
Response CreateSheetDir(const Request& req) { return CreateAssetDirRoute(req, kSheetRoutes); }
Response DeleteSheetDir(const Request& req) { return DeleteAssetDirRoute(req, kSheetRoutes); }

}  // namespace qel
