/*
 * Serves the trash over HTTP: lists the entries grouped by kind, puts one back, or removes one or
 * all for good. Restore and purge share a path: the JSON body is bound to a target, its type is
 * checked against the known kinds, and then the trash service is called with the current vault
 * session. Each handler takes that session once and uses it throughout. Service errors become a
 * 500 with a message for that action.
 */
#include "controller/trash.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/timefmt.h"
#include "controller/reply.h"
#include "localize/message.h"
#include "models/trash.h"
#include "service/documents/trash.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kBadBody[] = "api.error.please_provide_the_type_of_item_to_be_recycled_w_d3155a";

// What a restore or purge body names. The defaults count as "not given": the required check
// refuses an empty type and id 0.
struct TrashTarget {
  std::string type;
  uint64_t id = 0;
  bool all = false;
};

// Binds the body strictly; `required` also asks for a non-empty type and a
// non-zero id.
bool BindTarget(const Request& req, bool required, TrashTarget* out) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw. The object
  // test then refuses valid JSON of another shape, such as [] or 5.
  const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return false;
  if (!BindText(body, "type", out->type) || !BindUint(body, "id", out->id)) return false;
  // "all" is bound for purge alone; a restore ignores it, whatever it holds.
  if (!required && !BindBool(body, "all", out->all)) return false;
  return !required || (!out->type.empty() && out->id != 0);
}

// A type added here also needs its own branch in HandleRestoreTrash, where whatever is left after
// the named types is answered as a sheet.
bool KnownType(const std::string& type) {
  return type == "doc" || type == "chat" || type == "whiteboard" || type == "mindmap" || type == "sheet";
}

Response UnknownType(const Request& req, const std::string& type) {
  return ErrorReply(400, Message(LocaleOf(req), "api.trash.unknown_type", {{"type", type}}));
}

ojson RowJSON(const TrashDoc& row) {
  return ojson{{"id", row.ID},
               {"kind", row.Kind},
               {"title", row.Title},
               {"rel_path", row.RelPath},
               {"file_size", row.FileSize},
               {"deleted_at", FormatRFC3339(row.DeletedAt)}};
}

}  // namespace

Response HandleListTrash(const Request& req) {
  const VaultSession session = CurrentSession();
  // Without an open database the vault error takes the place of the rows, so both failures leave
  // through the same 500.
  Result<std::vector<TrashDoc>> rows =
      session.db ? ListTrashDocs(*session.db) : Result<std::vector<TrashDoc>>(ErrVaultNotOpen());
  if (!rows.ok()) return DetailReply(req, 500, "api.error.failed_to_read_wastebin_b5bd79", rows.error());
  // All five groups exist before the rows are sorted in, so a kind without entries is sent as []
  // and not left out.
  ojson groups{{"docs", ojson::array()},
               {"whiteboards", ojson::array()},
               {"mindmaps", ojson::array()},
               {"sheets", ojson::array()},
               {"conversations", ojson::array()}};
  for (const TrashDoc& row : *rows) {
    const char* group = row.Kind == "whiteboard" ? "whiteboards"
                        : row.Kind == "mindmap"  ? "mindmaps"
                        : row.Kind == "sheet"    ? "sheets"
                        : row.Kind == "chat"     ? "conversations"
                                                 : "docs";
    groups[group].push_back(RowJSON(row));
  }
  return JSON(200, groups);
}

Response HandleRestoreTrash(const Request& req) {
  TrashTarget target;
  if (!BindTarget(req, /*required=*/true, &target)) return MessageReply(req, 400, kBadBody);
  if (!KnownType(target.type)) return UnknownType(req, target.type);
  const VaultSession session = CurrentSession();
  if (target.type == "doc") {
    RestoreResult r = RestoreTrashDoc(session, target.id);
    if (r.err) return DetailReply(req, 500, "api.error.failed_to_restore_document_b25bf7", r.err);
    return JSON(200, ojson{{"message", SuccessText(req, "api.success.document_restored")}, {"path", r.path}});
  }
  // One call restores the four types other than "doc"; below, the type picks just the texts and
  // whether a path is sent.
  RestoreResult r = RestoreTrashAsset(session, target.id);
  if (target.type == "chat") {
    if (r.err) return DetailReply(req, 500, "api.error.restore_session_failed_8a075c", r.err);
    return JSON(200, ojson{{"message", SuccessText(req, "api.success.conversation_restored")}});
  }
  if (r.err) {
    const char* id = target.type == "whiteboard" ? "api.trash.restore_whiteboard_failed"
                     : target.type == "mindmap"  ? "api.trash.restore_mindmap_failed"
                                                 : "api.trash.restore_sheet_failed";
    return DetailReply(req, 500, id, r.err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.restored")}, {"path", r.path}});
}

Response HandlePurgeTrash(const Request& req) {
  TrashTarget target;
  if (!BindTarget(req, /*required=*/false, &target)) return MessageReply(req, 400, kBadBody);
  const VaultSession session = CurrentSession();
  // Comes before the type check so that {"all":true} works without a type. A body of {} binds too,
  // but its empty type is then refused with 400.
  if (target.all) {
    if (Error err = EmptyTrash(session)) return DetailReply(req, 500, "api.error.failed_to_empty_wastebin_a20c47", err);
    return JSON(200, ojson{{"message", SuccessText(req, "api.success.trash_emptied")}});
  }
  if (!KnownType(target.type)) return UnknownType(req, target.type);
  if (Error err = PurgeTrashDoc(session, target.id)) {
    return DetailReply(req, 500, "api.error.failed_to_delete_completely_6d7293", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.deleted_permanently")}});
}

}  // namespace qel
