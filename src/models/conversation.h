// Conversation and message records (tables "conversations" and
// "messages"): the index of the conversation files under personal/chat
// (service/assistant/conversation.h), which are the truth. The rows give
// each conversation the numeric id of the API, hold the messages the chat
// turn reads as history, and keep what only the database has: topics, topic
// tokens, the rolling history summary and the content hash of the file.
//
// The operations are thin and hold no locks: the conversation store, which
// serialises the changes of one conversation, decides when they run. Errors
// of the database come back as they are; a missing row is
// ErrRecordNotFound() for the lookups by id. Updates write only the columns
// they name.
#ifndef QEL_MODELS_CONVERSATION_H_
#define QEL_MODELS_CONVERSATION_H_

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"
#include "models/token_usage.h"

namespace qel {

// One tool action of an assistant turn.
struct ToolEvent {
  std::string Kind;  // see the kind lists below
  // A vault path, a library name, a query, a sticky-wall scope or a memory
  // label, by kind.
  std::string Path;
  std::vector<std::string> Hits;  // result paths of a search
  std::string Mermaid;            // source of a whiteboard proposal
  std::string Content;            // proposed content
  // Extra data for the page with the live event only: never serialised,
  // never stored.
  nlohmann::json Transient;
};

// Proposal kinds: the page shows them as cards.
inline constexpr std::array<std::string_view, 9> proposalKinds = {
    "doc_pending",        "doc_delete_request",          "mindmap_pending",       "mindmap_update_pending",
    "whiteboard_pending", "whiteboard_elements_pending", "sticky_create_pending", "sticky_update_pending",
    "memory_pending",
};
// Direct writes of older versions, still read from stored messages.
inline constexpr std::array<std::string_view, 5> legacyWriteKinds = {
    "doc_created", "mindmap_created", "mindmap_updated", "sticky_created", "sticky_updated",
};

// Marks kept beside the tool events of a stored reply; no tool makes them.
// "stopped": the reply was cut off because its reader went away.
inline constexpr std::string_view kStoppedEvent = "stopped";
// "patch_applied" (path: the document): the person applied the reply's
// suggested changes to the document. A proposal of "doc_pending" the person
// saved becomes "doc_created" with the path it was saved at.
inline constexpr std::string_view kPatchAppliedEvent = "patch_applied";
inline constexpr std::string_view kDocCreatedEvent = "doc_created";

struct Conversation {
  static constexpr std::string_view TableName() { return "conversations"; }

  uint64_t ID = 0;
  std::string Title;
  TimeValue CreatedAt;
  TimeValue UpdatedAt;
  // Legacy soft delete of older vaults: only the two migration listings
  // look at it. Not sent in JSON, nor are the fields below.
  std::optional<TimeValue> DeletedAt;
  std::string UUID;         // unique; names the file personal/chat/<uuid>.chat.json
  std::string ContentHash;  // hash of the file's content
  std::string Topics;
  std::string TopicTokens;
  TimeValue TopicsAt;  // zero when never tagged
  std::string HistorySummary;
  uint64_t SummaryUptoMsgID = 0;  // last message covered by HistorySummary
};

// A message row. (Named apart from the message catalogue's Message(), which
// would hide a type of that name.)
struct ChatMessage {
  static constexpr std::string_view TableName() { return "messages"; }

  uint64_t ID = 0;
  uint64_t ConversationID = 0;
  std::string Role = "user";  // "user" or "assistant"
  std::string MsgUUID;        // the message's id inside the file; not sent
  std::string Content;
  // The three JSON columns (not sent) and the values they hold.
  std::string ImagesJSON;
  std::vector<std::string> Images;  // image URLs of a user message
  std::string LinkedDoc;            // the chat link open when a user message was sent
  std::string ToolEventsJSON;
  std::vector<ToolEvent> ToolEvents;  // tool actions of an assistant message
  std::string Model;                  // model of an assistant message
  std::string UsageJSON;
  std::optional<TokenUsage> Usage;
  TimeValue CreatedAt;
};

// --- JSON -------------------------------------------------------------------

// RFC 3339 with the fraction and the value's own offset; the zero time as
// "0001-01-01T00:00:00Z". ParseJSONTime reads it back (any text of year 1
// is the zero time).
std::string FormatJSONTime(const TimeValue& t);
Result<TimeValue> ParseJSONTime(std::string_view text);

// {"kind", "path", "hits", "mermaid", "content"}; the last three only when
// not empty.
nlohmann::ordered_json ToolEventToJSON(const ToolEvent& ev);
// The reverse; an error for anything but an object with members of the
// right types (null counts as absent).
Result<ToolEvent> ToolEventFromJSON(const nlohmann::json& value);
// {"id", "title", "created_at", "updated_at"}.
nlohmann::ordered_json ConversationToJSON(const Conversation& c);
// {"id", "conversation_id", "role", "content", "images" (null when none),
// "linked_doc" (when set), "tool_events" (null when none), "model" (when
// set), "usage" (when present), "created_at"}.
nlohmann::ordered_json MessageToJSON(const ChatMessage& m);

// Fills the three JSON columns from Images, ToolEvents and Usage: an empty
// list and an absent or zero usage give empty text.
void marshalMessageJSONColumns(ChatMessage& m);

// --- Conversations -------------------------------------------------------------

Result<Conversation> GetConversation(Database& db, uint64_t id);
Result<Conversation> FindConvByID(Database& db, uint64_t id);
// No row gives none and no error.
Result<std::optional<Conversation>> FindConvByUUID(Database& db, std::string_view uuid);
// Newest updated_at first.
Result<std::vector<Conversation>> ListConversations(Database& db);
// updated_at >= since, newest first, then higher id first.
Result<std::vector<Conversation>> ListConversationsSince(Database& db, const TimeValue& since);
// As ListConversationsSince, of those with topics but no topic tokens.
Result<std::vector<Conversation>> ListConvsTokensMissing(Database& db, const TimeValue& since);
// As ListConversationsSince, of those updated after their topics were made.
Result<std::vector<Conversation>> ListConvsTopicsStale(Database& db, const TimeValue& since);
// deleted_at IS NULL / IS NOT NULL; no order.
Result<std::vector<Conversation>> ListLiveConversations(Database& db);
Result<std::vector<Conversation>> ListLegacySoftDeletedConversations(Database& db);

// Inserts the row (deleted_at NULL) and sets c.ID. The conversation store
// is its only caller.
Error InsertConversation(Database& db, Conversation& c);
// Deletes the row (not its messages).
Error DeleteConversationRow(Database& db, uint64_t id);
// title, content_hash, created_at and updated_at from the record.
Error UpdateConversationPrimary(Database& db, const Conversation& c);
Error UpdateConvTopics(Database& db, uint64_t id, std::string_view topics, std::string_view topic_tokens,
                       const TimeValue& at);
Error UpdateConvTopicTokens(Database& db, uint64_t id, std::string_view topic_tokens);
Error UpdateConvHistorySummary(Database& db, uint64_t id, std::string_view summary, uint64_t upto_msg_id);
// Topics, topic tokens and the summary emptied, topics_at zero, the
// summary's message id 0.
Error ResetConversationDerived(Database& db, uint64_t id);
Error SetConversationUUID(Database& db, uint64_t id, std::string_view uuid);
// Sets updated_at back to the creation time of the conversation's newest
// message wherever it lies more than 60 seconds after it; conversations
// without messages are left alone, and so is a row whose update fails.
// The number of rows set.
Result<int> RepairInflatedConvUpdatedAt(Database& db);

// --- Messages --------------------------------------------------------------------

// In id order, the JSON columns decoded (text that does not decode gives
// empty values and no usage; never an error).
Result<std::vector<ChatMessage>> GetMessages(Database& db, uint64_t conversation_id);
// Encodes the JSON columns, inserts the row and sets m.ID.
Error InsertMessage(Database& db, ChatMessage& m);
// Encodes the JSON columns and writes every column but id and
// conversation_id.
Error UpdateMessage(Database& db, ChatMessage& m);
Error DeleteMessage(Database& db, uint64_t id);
// Deletes the conversation's newest message when it is an assistant's;
// whether one was deleted (no message: false, no error).
Result<bool> DeleteTrailingAssistant(Database& db, uint64_t conversation_id);
Error DeleteConversationMessages(Database& db, uint64_t conversation_id);
Error SetMessageUUID(Database& db, uint64_t id, std::string_view uuid);
// The messages whose content or images column holds `text` (plain
// substring), in id order, decoded as by GetMessages.
Result<std::vector<ChatMessage>> ListMessagesContaining(Database& db, std::string_view text);
// Sets only the content and images columns.
Error UpdateMessageContentImages(Database& db, uint64_t id, std::string_view content, std::string_view images_json);

}  // namespace qel

#endif  // QEL_MODELS_CONVERSATION_H_
