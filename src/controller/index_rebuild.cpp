#include "controller/index_rebuild.h"

#include <nlohmann/json.hpp>
#include <string>

#include "controller/reply.h"
#include "service/documents/docpath.h"
#include "service/documents/reconcile.h"
#include "service/vault/vault_session.h"

namespace qel {

Response RebuildIndex(const Request& req) {
  nlohmann::json body;
  std::string path;
  if (!ParseBodyObject(req, &body) || !BindText(body, "path", path)) {
    return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  }
  Result<int> scheduled = RebuildIndex(CurrentSession(), path);
  if (!scheduled.ok()) {
    // A path the client got wrong is its fault.
    const int status = IsBadPathError(scheduled.error()) ? 400 : 500;
    return ErrorReply(status, scheduled.error().message(), scheduled.error().message());
  }
  return JSON(200, nlohmann::ordered_json{{"message", SuccessText(req, "api.success.rebuild_scheduled")},
                                          {"scheduled", *scheduled}});
}

}  // namespace qel
