/*
 * Binds a chat request and runs one assistant turn inside the reply's chunked body, turning the
 * turn's callbacks into server-sent events; the other handlers answer with plain JSON about stored
 * conversations. The status and headers of a stream are set before its turn starts, so a turn that
 * fails says so in its closing event and not by status. That closing event carries either "done"
 * or "error". Each request takes its vault from CurrentSession.
 */
#include "controller/chat.h"

#include <charconv>
#include <set>
#include <string_view>

#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "controller/reply.h"
#include "localize/translate.h"
#include "models/conversation.h"
#include "models/db.h"
#include "service/ai/llm.h"
#include "service/assistant/chat_turn.h"
#include "service/assistant/conv_meta.h"
#include "service/assistant/conversation.h"
#include "service/assistant/distill.h"
#include "service/assistant/reply_outcome.h"
#include "service/vault/vault_session.h"

namespace qel {

using json = nlohmann::json;

namespace {

// The attachments member: an array of {name, content} objects.
bool BindFiles(const json& obj, std::vector<FileAttachment>& out) {
  // A missing or null member counts as no files and leaves out as it was. The list is built aside
  // and moved in at the end, so one bad entry refuses the whole list without leaving half of it in
  // out.
  auto it = obj.find("files");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<FileAttachment> files;
  for (const json& f : *it) {
    if (!f.is_object()) return false;
    FileAttachment a;
    if (!BindText(f, "name", a.Name) || !BindText(f, "content", a.Content)) return false;
    files.push_back(std::move(a));
  }
  out = std::move(files);
  return true;
}

// The chain stops at the first member that does not bind, by which time earlier ones are already
// in out. On false the caller must drop out as a whole.
bool BindChatRequest(const Request& req, ChatTurnRequest& out) {
  json body;
  return ParseBodyObject(req, &body) && BindUint(body, "conversation_id", out.conversation_id) &&
         BindText(body, "message", out.message) && BindText(body, "current_doc", out.current_doc) &&
         BindTextList(body, "images", out.images) && BindFiles(body, out.files) &&
         BindTextList(body, "refs", out.refs) && BindBool(body, "deep_thinking", out.deep_thinking) &&
         BindText(body, "model_choice", out.model_choice) && BindBool(body, "regenerate", out.regenerate);
}

// No usage becomes a JSON null, so the closing event keeps its "usage" member either way.
json UsageJSON(const std::optional<TokenUsage>& usage) {
  if (!usage) return nullptr;
  return json{{"prompt", usage->Prompt}, {"completion", usage->Completion}};
}

// A tool event as the page reads it: one member named by its kind.
json ToolEventJSON(const ToolEvent& ev) {
  // The kinds whose payload is an object of path and content. A kind in none of the groups here
  // sends its bare path, as in {"doc_read": "a.md"}.
  static const std::set<std::string_view> kWithContent = {"doc_pending", "memory_pending", "mindmap_pending",
                                                         "mindmap_update_pending", "whiteboard_elements_pending"};
  // The kinds whose payload is the Transient object itself; without such an object they fall back
  // to the path.
  static const std::set<std::string_view> kTransient = {"sticky_create_pending", "sticky_update_pending",
                                                       "sticky_created", "sticky_updated"};
  json payload = ev.Path;
  if (kWithContent.contains(ev.Kind)) {
    payload = json{{"path", ev.Path}, {"content", ev.Content}};
    // What the page needs beside the proposal to apply it (a memory
    // proposal's mode, entry and base), live only.
    if (ev.Transient.is_object()) {
      // emplace leaves an existing key alone, so a "path" or "content" inside Transient cannot
      // replace the event's own.
      for (auto it = ev.Transient.begin(); it != ev.Transient.end(); ++it) payload.emplace(it.key(), it.value());
    }
  } else if (ev.Kind == "whiteboard_pending") {
    payload = json{{"path", ev.Path}, {"mermaid", ev.Mermaid}};
  } else if (kTransient.contains(ev.Kind) && ev.Transient.is_object()) {
    payload = ev.Transient;
  }
  return json{{ev.Kind, std::move(payload)}};
}

// "data: " + one compact JSON object (members in name order) + a blank line.
std::string EventLine(const json& event) { return "data: " + DumpJSON(event) + "\n\n"; }

// Accepts a plain decimal that fills the whole text. Parsing into an unsigned type refuses a minus
// sign, an overflow is reported in ec, and "1x" fails because the parse stops before the end. In
// that last case *id already holds 1, so it may be used only after true.
bool ParseID(const Request& req, uint64_t* id) {
  const std::string text = req.Query("id");
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *id);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Shared by the stream's error event and the distil reply. The code is added at the first
// configuration error that matches; for other errors the member is absent, not null.
json aiErrorBody(const Error& err) {
  json body = {{"error", err.message()}};
  for (const Error& config : AIConfigErrors()) {
    if (IsError(err, config)) {
      body["code"] = "ai_config_required";
      break;
    }
  }
  return body;
}

Response HandleChatStream(const Request& req) { return HandleChatStreamWithin(req, kChatTurnLimit); }

Response HandleChatStreamWithin(const Request& req, std::chrono::milliseconds limit) {
  ChatTurnRequest turn;
  if (!BindChatRequest(req, turn)) {
    QLOG("[chat] failed to parse request body: %v", Error::New("the body does not bind as a chat request"));
    return MessageReply(req, 400, "api.error.please_provide_information_31e9c3");
  }
  // Trimming serves this test alone: the turn keeps the message as sent. References do not count
  // as content, so a blank message with only refs is refused.
  if (utf8::TrimSpace(turn.message).empty() && turn.images.empty() && turn.files.empty()) {
    return MessageReply(req, 400, "api.error.please_provide_information_or_attachments_6770ab");
  }
  // The log gets at most 60 characters of the message. The cut is made in runes so that a
  // multi-byte character is not split, and the shorter byte size then shows that something was
  // cut. This must stay ahead of the body below, which moves turn away.
  std::string preview = utf8::TruncateRunes(turn.message, 60);
  if (preview.size() < turn.message.size()) preview += "…";
  QLOG(
      "[chat] request received: conversation_id=%d, current_doc=%q, images=%d, files=%d, refs=%d, think=%v, "
      "model=%q, message=%q",
      turn.conversation_id, turn.current_doc, turn.images.size(), turn.files.size(), turn.refs.size(),
      turn.deep_thinking, turn.model_choice, preview);

  Response res;
  res.status = 200;
  res.content_type = "text/event-stream";
  res.SetHeader("Cache-Control", "no-cache");
  // The turn runs inside the body, on the thread that writes it, in the
  // vault the request came in for.
  // The stream is never passed through the error-localising writer: its
  // error event is worded for the request's language here.
  res.chunked = ChunkedBody{[turn = std::move(turn), session = CurrentSession(), limit, locale = LocaleOf(req)](
                                const Context& stream_ctx, const ChunkWriter& write) {
    // Derived from the stream's context, so the turn ends at the limit or when the stream's
    // context ends, whichever comes first.
    auto [ctx, release] = Context::WithTimeout(stream_ctx, limit);
    // A failed write ends the stream's context, and with it the turn.
    auto send = [&write](const json& event) { write(EventLine(event)); };
    ChatTurnCallbacks callbacks;
    // The callbacks capture locals by reference, which holds because StreamChat is called within
    // this same scope.
    callbacks.on_conversation = [&](uint64_t id) { send(json{{"conversation_id", id}}); };
    callbacks.on_event = [&](const ToolEvent& ev) { send(ToolEventJSON(ev)); };
    // The empty Error tells StreamChat to go on; a lost client is noticed through the context, not
    // through this result.
    callbacks.on_delta = [&](std::string_view text) {
      send(json{{"delta", text}});
      return Error();
    };
    ChatTurnResult result = StreamChat(ctx, session, turn, callbacks);
    release();
    // The error event still carries the conversation id and the usage, so the page can tie the
    // failure to its conversation. Only the text is translated; "code" stays a fixed word the page
    // can compare.
    if (result.err) {
      QLOG("[chat] StreamChat failed (conversation_id=%d): %v", result.conversation_id, result.err);
      json event = aiErrorBody(result.err);
      event["error"] = Translate(locale, event["error"].get<std::string>());
      event["conversation_id"] = result.conversation_id;
      event["usage"] = UsageJSON(result.usage);
      send(event);
      return;
    }
    QLOG("[chat] done (conversation_id=%d, %d sources, model=%s, tokens=%d)", result.conversation_id,
         result.sources.size(), result.model, Total(result.usage));
    // push_back turns a null into an array, so a turn with sources sends a list and one without
    // sends null, not [].
    json sources = nullptr;
    for (const RetrievedDoc& d : result.sources) sources.push_back(json{{"rel_path", d.RelPath}, {"title", d.Title}});
    send(json{{"done", true},
              {"conversation_id", result.conversation_id},
              {"sources", std::move(sources)},
              {"model", result.model},
              {"usage", UsageJSON(result.usage)}});
  }};
  return res;
}

Response HandleListChatSessions(const Request& req) {
  VaultSession session = CurrentSession();
  Result<std::vector<Conversation>> list = ListConversations(*session.db);
  if (!list.ok()) {
    // The reply has the localised message alone; the error's own text goes into log_error and
    // stays out of the body.
    Response res = MessageReply(req, 500, "api.error.failed_to_read_session_list_8f1b75");
    res.log_error = list.error().message();
    return res;
  }
  nlohmann::ordered_json conversations = nlohmann::ordered_json::array();
  for (const Conversation& c : *list) conversations.push_back(ConversationToJSON(c));
  return JSON(200, nlohmann::ordered_json{{"conversations", std::move(conversations)}});
}

Response HandleGetChatSession(const Request& req) {
  uint64_t id = 0;
  if (!ParseID(req, &id)) return MessageReply(req, 400, "api.error.please_provide_a_session_id_c6838e");
  VaultSession session = CurrentSession();
  // An id with no stored messages is no error here: it answers 200 with an empty list.
  Result<std::vector<ChatMessage>> msgs = GetMessages(*session.db, id);
  if (!msgs.ok()) {
    Response res = MessageReply(req, 500, "api.error.failed_to_read_session_019a1b");
    res.log_error = msgs.error().message();
    return res;
  }
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const ChatMessage& m : *msgs) messages.push_back(MessageToJSON(m));
  return JSON(200, nlohmann::ordered_json{{"messages", std::move(messages)}});
}

Response HandleDeleteChatSession(const Request& req) {
  uint64_t id = 0;
  if (!ParseID(req, &id)) return MessageReply(req, 400, "api.error.please_provide_a_session_id_c6838e");
  VaultSession session = CurrentSession();
  if (Error err = DeleteConversation(session, id)) {
    // Tested ahead of the general failure, so that a conversation that is not there answers 404
    // and not 500.
    if (IsError(err, ErrRecordNotFound())) return MessageReply(req, 404, "api.chat.session_not_found");
    Response res = MessageReply(req, 500, "api.error.failed_to_delete_session_09c3d2");
    res.log_error = err.message();
    return res;
  }
  // Reached only once the deletion has succeeded; after a failed one the conversation remains, and
  // nothing is cancelled for it.
  CancelConvMeta(session, id);
  return JSON(200, json{{"message", "会话已删除"}});
}

Response HandleRecordChatOutcome(const Request& req) {
  json body;
  uint64_t conversation_id = 0, message_id = 0;
  ReplyOutcome outcome;
  // Both ids start at 0 and a missing member leaves them so, which is why 0 is refused.
  // ValidReplyOutcome stands last because it needs the outcome's members bound.
  if (!ParseBodyObject(req, &body) || !BindUint(body, "conversation_id", conversation_id) ||
      !BindUint(body, "message_id", message_id) || !BindText(body, "kind", outcome.kind) ||
      !BindText(body, "path", outcome.path) || !BindText(body, "proposed", outcome.proposed) || conversation_id == 0 ||
      message_id == 0 || !ValidReplyOutcome(outcome)) {
    return MessageReply(req, 400, "api.error.invalid_request_3e64ed");
  }
  if (Error err = RecordReplyOutcome(CurrentSession(), conversation_id, message_id, outcome)) {
    if (IsError(err, ErrRecordNotFound())) return MessageReply(req, 404, "api.chat.reply_not_found");
    Response res = MessageReply(req, 500, "api.chat.outcome_not_saved");
    res.log_error = err.message();
    return res;
  }
  return JSON(200, json{{"ok", true}});
}

Response HandleDistillChat(const Request& req) { return HandleDistillChatWithin(req, kDistillLimit); }

Response HandleDistillChatWithin(const Request& req, std::chrono::milliseconds limit) {
  json body;
  uint64_t id = 0;
  std::string dir;
  // Id 0 stands for a missing conversation_id; an empty dir is let through to DistillConversation.
  if (!ParseBodyObject(req, &body) || !BindUint(body, "conversation_id", id) || !BindText(body, "dir", dir) ||
      id == 0) {
    return MessageReply(req, 400, "api.error.please_provide_a_session_id_c6838e");
  }
  // The limit is laid over the request's own context, so the end of either stops the work. The
  // call is synchronous, and release follows it directly, before the result is looked at.
  auto [ctx, release] = Context::WithTimeout(req.ctx, limit);
  Result<DistilledNote> note = DistillConversation(ctx, CurrentSession(), id, dir);
  release();
  if (!note.ok()) {
    QLOG("[chat] distill failed (conversation_id=%d): %v", id, note.error());
    return JSON(500, aiErrorBody(note.error()));
  }
  QLOG("[chat] distilled conversation %d into %s", id, note->rel_path);
  return JSON(200, json{{"rel_path", note->rel_path}, {"title", note->title}});
}

}  // namespace qel
