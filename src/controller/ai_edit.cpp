/*
 * Answers the two requests that turn suggested changes into a document's revised text. Each
 * handler checks the body, hands the path and texts to the assistant service together with the
 * current session, and turns the Result into a JSON reply. The handlers share no state with each
 * other.
 */
#include "controller/ai_edit.h"

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/utf8.h"
#include "controller/chat.h"
#include "controller/reply.h"
#include "service/assistant/doc_suggestion.h"
#include "service/assistant/patch_blocks.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;

bool blank(const std::string& s) { return utf8::TrimSpace(s).empty(); }

}  // namespace

Response HandleApplyPatch(const Request& req) {
  json body;
  std::string path, patch;
  // The checks stop at the first failure, and blank() also refuses text made only of white space.
  if (!ParseBodyObject(req, &body) || !BindText(body, "path", path) || !BindText(body, "patch", patch) ||
      blank(path) || blank(patch)) {
    return MessageReply(req, 400, "api.error.please_provide_the_document_path_and_changes_19db64");
  }
  Result<std::string> text = ApplyPatchText(CurrentSession(), path, patch);
  if (!text.ok()) {
    QLOG("[apply] fast patch missed (path=%s): %v", path, text.error());
    return JSON(422, json{{"error", text.error().message()}});
  }
  QLOG("[apply] fast patch applied (path=%s)", path);
  return JSON(200, json{{"content", *text}});
}

Response HandleApplyDoc(const Request& req) {
  json body;
  std::string path, instruction, suggestion, patch;
  // Only the path and the suggestion must be non-blank; an empty instruction or patch goes on to
  // the service.
  if (!ParseBodyObject(req, &body) || !BindText(body, "path", path) || !BindText(body, "instruction", instruction) ||
      !BindText(body, "suggestion", suggestion) || !BindText(body, "patch", patch) || blank(path) ||
      blank(suggestion)) {
    return MessageReply(req, 400, "api.error.please_provide_the_document_path_and_suggested_c_5496c4");
  }
  // The limit is laid over the request's own context, so whichever ends first stops the work.
  // release() ends the timed context once the service has returned.
  auto [ctx, release] = Context::WithTimeout(req.ctx, kApplyDocLimit);
  QLOG("[apply] generating revision: path=%s", path);
  Result<std::string> text = ApplyDocSuggestion(ctx, CurrentSession(), path, instruction, suggestion, patch);
  release();
  if (!text.ok()) {
    QLOG("[apply] generation failed (path=%s): %v", path, text.error());
    return JSON(FailureStatus(text.error(), 500), aiErrorBody(text.error()));
  }
  QLOG("[apply] generation done (path=%s, %d chars)", path, text->size());
  return JSON(200, json{{"content", *text}});
}

}  // namespace qel
