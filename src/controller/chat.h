// The chat routes: POST /api/chat runs one turn of the assistant and
// streams it to the page as server-sent events; the session routes list,
// read and delete stored conversations, and a conversation is distilled
// into a note.
#ifndef QEL_CONTROLLER_CHAT_H_
#define QEL_CONTROLLER_CHAT_H_

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http.h"

namespace qel {

// A chat request carries its text attachments whole.
inline constexpr size_t kChatBodyLimit = size_t{32} << 20;

// The error reply of the AI routes: {"error": text}, with "code":
// "ai_config_required" when the error is, or wraps, one of the AI
// configuration errors.
nlohmann::json aiErrorBody(const Error& err);

// POST /api/chat: 400 for a body that does not bind or carries neither
// text, images nor files; else 200 and the event stream of one turn, under
// the turn's time limit.
Response HandleChatStream(const Request& req);
// The same with another time limit (tests).
Response HandleChatStreamWithin(const Request& req, std::chrono::milliseconds limit);

// GET /api/chat/sessions: {"conversations": [...]}, most recently updated first.
Response HandleListChatSessions(const Request& req);
// GET /api/chat/session?id=N: {"messages": [...]} in id order.
Response HandleGetChatSession(const Request& req);
// DELETE /api/chat/session?id=N: moves the conversation into the trash.
Response HandleDeleteChatSession(const Request& req);

// POST /api/chat/outcome {conversation_id, message_id, kind, path,
// proposed}: records in a stored reply what the person made of it (see
// service/assistant/reply_outcome.h): {"ok": true}; 400 for a body that
// does not bind or is no outcome, 404 when the reply (or its proposal) is
// not there.
Response HandleRecordChatOutcome(const Request& req);

// POST /api/chat/distill {conversation_id, dir}: distils the conversation
// into a new note of that folder, {"rel_path", "title"}; 400 for a body
// that does not bind or id 0, 500 with the AI error body when it fails.
inline constexpr std::chrono::seconds kDistillLimit{130};
Response HandleDistillChat(const Request& req);
// The same with another time limit (tests).
Response HandleDistillChatWithin(const Request& req, std::chrono::milliseconds limit);

}  // namespace qel

#endif  // QEL_CONTROLLER_CHAT_H_
