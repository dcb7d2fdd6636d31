#include "controller/image_caption.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "controller/chat.h"
#include "controller/reply.h"
#include "service/documents/caption.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::chrono::seconds kReOCRLimit{60};

// The named members of a JSON object body, each a non-empty text; false
// when the body is not an object or a member is missing, empty or not a
// text.
bool bindRequired(const Request& req, std::initializer_list<std::pair<const char*, std::string*>> members) {
  nlohmann::json body;
  if (!ParseBodyObject(req, &body)) return false;
  for (const auto& [key, out] : members) {
    if (!BindText(body, key, *out) || out->empty()) return false;
  }
  return true;
}

}  // namespace

Response HandleGetImageCaption(const Request& req) {
  const std::string src = req.Query("src");
  if (src.empty()) return MessageReply(req, 400, "api.error.missing_src_arguments_c07311");
  Result<ImageCaptionInfo> info = GetImageCaptionInfo(CurrentSession(), src);
  if (!info.ok()) return ErrorReply(400, info.error().message(), info.error().message());
  return JSON(200, nlohmann::ordered_json{{"caption", info->caption},
                                          {"model", info->model},
                                          {"source", info->source},
                                          {"pinned", info->pinned},
                                          {"cached", info->cached}});
}

Response HandleSaveImageCaption(const Request& req) {
  std::string src, caption;
  if (!bindRequired(req, {{"src", &src}, {"caption", &caption}})) {
    return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  }
  Result<int> reindexed = SetImageCaption(CurrentSession(), src, caption);
  if (!reindexed.ok()) return ErrorReply(400, reindexed.error().message(), reindexed.error().message());
  return JSON(200, nlohmann::ordered_json{{"message", SuccessText(req, "api.success.manual_caption_saved")},
                                          {"reindexed", *reindexed}});
}

Response HandleReOCRImage(const Request& req) {
  std::string src;
  if (!bindRequired(req, {{"src", &src}})) return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  auto [ctx, release] = Context::WithTimeout(req.ctx, kReOCRLimit);
  Result<ReOCRResult> made = ReOCRImage(ctx, CurrentSession(), src);
  release();
  if (!made.ok()) {
    // No usable vision model is the person's to set up (the reply says
    // where), a missing or refused picture the request's; anything else
    // failed here.
    nlohmann::json body = aiErrorBody(made.error());
    if (!body.contains("code")) return FailureReply(req, 500, made.error());
    Response res = JSON(400, body);
    res.log_error = made.error().message();
    return res;
  }
  return JSON(200, nlohmann::ordered_json{{"caption", made->caption}, {"reindexed", made->reindexed}});
}

}  // namespace qel
