#include "controller/sticky.h"

#include <nlohmann/json.hpp>

#include "controller/reply.h"
#include "localize/message.h"
#include "models/sticky_post.h"
#include "service/sticky.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Response InvalidRequest(const Request& req) { return MessageReply(req, 400, "api.error.invalid_request_3e64ed"); }

ojson CardsJSON(const std::vector<Sticky>& cards) {
  ojson list = ojson::array();
  for (const Sticky& card : cards) list.push_back(StickyToJSON(card));
  return list;
}

// Reads string members strictly: absent or null is empty, another type fails.
bool BindStrings(const json& body, std::initializer_list<std::pair<const char*, std::string*>> members) {
  if (!body.is_object()) return false;
  for (const auto& [key, out] : members) {
    if (!BindText(body, key, *out)) return false;
  }
  return true;
}

json ParseBody(const Request& req) { return json::parse(req.body, nullptr, /*allow_exceptions=*/false); }

// The shared body of apply and revert.
Response SetStickyTextCAS(const Request& req, std::string_view changed_id, std::string_view failed_id) {
  std::string id, text, expect;
  if (!BindStrings(ParseBody(req), {{"id", &id}, {"text", &text}, {"expect", &expect}})) return InvalidRequest(req);
  if (id.empty() || text.empty()) return MessageReply(req, 400, "api.sticky.missing_id_or_text");
  Sticky card;
  Error err = SetStickyTextIf(id, text, expect, &card);
  if (!err) return JSON(200, ojson{{"sticky", StickyToJSON(card)}});
  if (IsError(err, ErrStickyChanged)) {
    return JSON(409, ojson{{"error", Message(LocaleOf(req), changed_id)}, {"sticky", StickyToJSON(card)}});
  }
  if (IsError(err, ErrStickyNotFound)) return MessageReply(req, 404, "api.sticky.not_found");
  return DetailReply(req, 500, failed_id, err);
}

}  // namespace

Response ListStickies(const Request& req) {
  Result<std::vector<Sticky>> cards = LoadStickies();
  if (!cards.ok()) return DetailReply(req, 500, "api.sticky.read_failed", cards.error());
  return JSON(200, ojson{{"stickies", CardsJSON(*cards)}});
}

Response SaveStickiesHandler(const Request& req) {
  Result<StickySaveResult> saved = SaveStickyPost(req.body);
  if (!saved.ok() && IsError(saved.error(), ErrNotAStickyPost)) return InvalidRequest(req);
  if (!saved.ok()) return DetailReply(req, 500, "api.sticky.save_failed", saved.error());
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.saved")},
                         {"added", CardsJSON(saved->added)},
                         {"conflicts", CardsJSON(saved->conflicts)}});
}

Response CreateSticky(const Request& req) {
  std::string text, list, color;
  if (!BindStrings(ParseBody(req), {{"text", &text}, {"list", &list}, {"color", &color}})) {
    return InvalidRequest(req);
  }
  Result<Sticky> card = AppendSticky(text, list, color);
  if (!card.ok()) return DetailReply(req, 400, "api.sticky.create_failed", card.error());
  return JSON(200, ojson{{"sticky", StickyToJSON(*card)}});
}

Response ApplyStickyEdit(const Request& req) {
  return SetStickyTextCAS(req, "api.sticky.apply_changed", "api.sticky.apply_failed");
}

Response RevertSticky(const Request& req) {
  return SetStickyTextCAS(req, "api.sticky.revert_changed", "api.sticky.revert_failed");
}

}  // namespace qel
