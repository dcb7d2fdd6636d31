// The sheet library routes (see controller/asset.h for their shape).
#ifndef QEL_CONTROLLER_SHEET_H_
#define QEL_CONTROLLER_SHEET_H_

#include "common/http.h"

namespace qel {

Response ListSheets(const Request& req);
Response GetSheet(const Request& req);
Response SaveSheet(const Request& req);
Response DeleteSheet(const Request& req);
Response RenameSheet(const Request& req);
Response MoveSheet(const Request& req);
Response CreateSheetDir(const Request& req);
Response DeleteSheetDir(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_SHEET_H_
