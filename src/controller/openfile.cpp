/*
 * Checks the one text field a desktop request needs, calls the service on the current vault
 * session and turns its outcome into a reply. RequiredText reduces every unusable body to an empty
 * string, so the handlers need a single test before they act. Missing words the 400, and Outcome
 * words both the success and the 500.
 */
#include "controller/openfile.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/locale.h"
#include "controller/reply.h"
#include "localize/message.h"
#include "service/documents/docpath.h"
#include "service/documents/openfile.h"
#include "service/documents/reveal.h"

namespace qel {

namespace {

using json = nlohmann::json;

// The non-empty string member `key` of a JSON object body; empty when the
// body is not JSON or the member is missing, empty or not a string.
std::string RequiredText(const Request& req, const char* key) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // falls out at the next test.
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

Response Missing(const Request& req, const char* id) {
  return JSON(400, json{{"error", Message(RequestLocale(req.Header("Accept-Language")), id)}});
}

// An Error that tests true is a failure. The status given to FailureReply is just the starting
// point: it may leave as a 4xx or 507 when FailureStatus recognises the cause.
Response Outcome(const Request& req, const Error& err, const char* success_id) {
  if (err) return FailureReply(req, 500, err);
  return JSON(200, json{{"message", SuccessText(req, success_id)}});
}

}  // namespace

Response HandleOpenAttachment(const Request& req) {
  const std::string href = RequiredText(req, "href");
  if (href.empty()) return Missing(req, "api.error.please_provide_an_attachment_path_7e4460");
  return Outcome(req, OpenAttachment(CurrentSession(), href), "api.success.opened_with_default_app");
}

Response HandleRevealEntry(const Request& req) {
  const std::string path = RequiredText(req, "path");
  if (path.empty()) return Missing(req, "api.error.please_provide_the_document_path_318201");
  return Outcome(req, RevealInFileManager(CurrentSession(), path), "api.success.shown_in_file_manager");
}

// Reads no body, so this route has no 400 for a missing field.
Response HandleRevealVaultDir(const Request& req) {
  return Outcome(req, RevealVaultDir(CurrentSession()), "api.success.vault_folder_opened");
}

}  // namespace qel
