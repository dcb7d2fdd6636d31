/*
 * Answers the model picker with one JSON entry per option, in the order ChatModelOptions gives
 * them. If the options cannot be read, the reply is a 500 whose error text is kept in log_error.
 */
#include "controller/chat_models.h"

#include <nlohmann/json.hpp>

#include "controller/reply.h"
#include "service/ai/chatroute.h"

namespace qel {

Response HandleListChatModels(const Request& req) {
  Result<std::vector<ChatModelOption>> options = ChatModelOptions();
  if (!options.ok()) {
    Response res = MessageReply(req, 500, "api.error.failed_to_read_model_configuration_44dc4b");
    res.log_error = options.error().message();
    return res;
  }
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const ChatModelOption& o : *options) {
    nlohmann::ordered_json entry = {{"id", o.id}, {"label", o.label}, {"thinking", o.thinking}};
    // Empty strings are left out, so the page must treat these three members as optional.
    if (!o.platform.empty()) entry["platform"] = o.platform;
    if (!o.domain.empty()) entry["domain"] = o.domain;
    if (!o.key_fp.empty()) entry["key_fp"] = o.key_fp;
    models.push_back(std::move(entry));
  }
  return JSON(200, nlohmann::ordered_json{{"models", std::move(models)}});
}

}  // namespace qel
