// The sheet library routes (see controller/asset.h for their shape).
#ifndef QEL_CONTROLLER_SHEET_H_
#define QEL_CONTROLLER_SHEET_H_

#include "common/http.h"

namespace qel {

Response HandleListSheets(const Request& req);
Response HandleGetSheet(const Request& req);
Response HandleSaveSheet(const Request& req);
Response HandleDeleteSheet(const Request& req);
Response HandleRenameSheet(const Request& req);
Response HandleMoveSheet(const Request& req);
Response HandleCreateSheetDir(const Request& req);
Response HandleDeleteSheetDir(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_SHEET_H_
