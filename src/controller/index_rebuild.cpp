/*
 * Binds the request body, has RebuildIndex schedule the work for the current vault session and
 * replies with the count it returns. A path of the wrong type is turned away before anything is
 * scheduled.
 */
#include "controller/index_rebuild.h"

#include <nlohmann/json.hpp>
#include <string>

#include "controller/reply.h"
#include "service/documents/reconcile.h"
#include "service/vault/vault_session.h"

namespace qel {

Response HandleRebuildIndex(const Request& req) {
  nlohmann::json body;
  // Stays empty when the member is absent or null, because BindText then leaves it alone;
  // RebuildIndex receives that empty text as it is.
  std::string path;
  if (!ParseBodyObject(req, &body) || !BindText(body, "path", path)) {
    return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  }
  Result<int> scheduled = RebuildIndex(CurrentSession(), path);
  if (!scheduled.ok()) return FailureReply(req, 500, scheduled.error());
  return JSON(200, nlohmann::ordered_json{{"message", SuccessText(req, "api.success.rebuild_scheduled")},
                                          {"scheduled", *scheduled}});
}

}  // namespace qel
