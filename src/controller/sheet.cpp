/*
 * Answers the spreadsheet library routes by passing each request to the shared asset handlers,
 * together with one constant record that holds the sheet kind and its error message ids. No rule
 * is decided here, so a change of behaviour belongs in the shared handlers.
 */
#include "controller/sheet.h"

#include "controller/asset.h"

namespace qel {

namespace {

// Filled by position: swapped ids would still compile, but a failure would then be reported with
// another operation's text.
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

Response HandleListSheets(const Request& req) { return HandleListAssets(req, kSheetRoutes); }
Response HandleGetSheet(const Request& req) { return HandleGetAsset(req, kSheetRoutes); }
Response HandleSaveSheet(const Request& req) { return HandleSaveAsset(req, kSheetRoutes); }
Response HandleDeleteSheet(const Request& req) { return HandleDeleteAsset(req, kSheetRoutes); }
Response HandleRenameSheet(const Request& req) { return HandleRenameAsset(req, kSheetRoutes); }
Response HandleMoveSheet(const Request& req) { return HandleMoveAsset(req, kSheetRoutes); }
Response HandleCreateSheetDir(const Request& req) { return HandleCreateAssetDir(req, kSheetRoutes); }
Response HandleDeleteSheetDir(const Request& req) { return HandleDeleteAssetDir(req, kSheetRoutes); }

}  // namespace qel
