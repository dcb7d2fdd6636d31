// What every importer returns and every import route answers: the document
// (or spreadsheet) written, what was done to it, the assets stored, and the
// assets that could not be.
#ifndef QEL_SERVICE_IMPORT_IMPORT_RESULT_H_
#define QEL_SERVICE_IMPORT_IMPORT_RESULT_H_

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel {

struct VaultSession;

// One asset that did not make it into the vault.
struct ImportFailure {
  std::string url;     // the address or reference of the asset
  std::string reason;  // the failure's text as the importer made it
};

struct ImportResult {
  std::string doc_path;    // the document written or found unchanged; empty for a spreadsheet
  std::string asset_path;  // the spreadsheet's library name (spreadsheet import only)
  std::string kind;        // "sheet" for a spreadsheet; empty for documents
  std::string action;      // "created", "updated" or "unchanged"
  int images = 0;          // pictures stored in the attachments folder
  int files = 0;           // other attachments stored
  int sheets = 0;          // worksheets written
  std::vector<ImportFailure> failures;
};

// The reply object, members in this order: doc_path, asset_path (when not
// empty), kind (when not empty), action, images, files, sheets (when not
// 0), failures (null when there is none), each failure's reason worded
// for `locale`.
nlohmann::ordered_json ImportResultJSON(const ImportResult& result, std::string_view locale = "zh-CN");

// An importer: (the request's context, session, upload file name, dst_dir,
// sub_dir, the file's bytes) -> the result, or an error whose zh-CN text
// the route translates. The context ends when the client has gone.
using Importer = std::function<Result<ImportResult>(const Context& ctx, const VaultSession& session,
                                                    std::string_view name, std::string_view dst_dir,
                                                    std::string_view sub_dir, std::string_view bytes)>;

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_IMPORT_RESULT_H_
