// The conversation file, personal/chat/<uuid>.chat.json: the truth of one
// AI conversation, which the rows of models/conversation.h index.
//
//   {
//     "id": "<uuid>",
//     "title": "...",
//     "created_at": "2026-03-01T09:30:05.1234567+08:00",
//     "updated_at": "...",
//     "messages": [
//       {
//         "id": "<message uuid>",
//         "role": "user",
//         "content": "...",
//         "images": ["/attachments/2026/a.png"],   (when any)
//         "linked_doc": "...",                      (when set)
//         "tool_events": [{"kind", "path", ...}],   (when any)
//         "model": "...",                           (when set)
//         "usage": {"prompt": 1, "completion": 2},  (when the message has one, zeros too)
//         "created_at": "..."
//       }
//     ]
//   }
//
// Two-space indentation, one member or element a line, one line feed at the
// end; strings with invalid UTF-8 as U+FFFD and <, >, &, U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028 and \u2029, so one
// conversation always gives the same bytes, those of the files written
// before.
// Times keep their offset; the zero time reads "0001-01-01T00:00:00Z".
#ifndef QEL_SERVICE_ASSISTANT_CONVERSATION_FILE_H_
#define QEL_SERVICE_ASSISTANT_CONVERSATION_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/conversation.h"

namespace qel {

struct VaultSession;

struct conversationFileMessage {
  std::string id;  // the row's msg_uuid
  std::string role;
  std::string content;
  std::vector<std::string> images;
  std::string linked_doc;
  std::vector<ToolEvent> tool_events;
  std::string model;
  std::optional<TokenUsage> usage;
  TimeValue created_at;
};

struct conversationFile {
  std::string id;  // the conversation's uuid (the file name's stem when we write it)
  std::string title;
  TimeValue created_at;
  TimeValue updated_at;
  std::vector<conversationFileMessage> messages;  // oldest first
};

// Files larger than this are neither read nor written (a conversation of
// thousands of long messages stays far below it).
inline constexpr size_t kMaxConversationFileBytes = size_t{64} << 20;
// The write that would pass it: "The conversation has reached its 64 MiB
// limit ...", by identity.
const Error& ErrConversationFull();

// A new id: a UUID of version 7 (time-ordered, and increasing within this
// process), else a random version 4 one; lower case, 36 characters.
std::string newUUID();

// <ChatDir>/<uuid>.chat.json of the session's vault; empty when `uuid` is
// not one plain file name (empty, a "/" or "\", a leading ".", a character
// Windows refuses), as a row from a copied database may hold.
std::string chatFilePath(const VaultSession& session, std::string_view uuid);
// The vault-relative form, "personal/chat/<uuid>.chat.json".
std::string chatFileRel(std::string_view uuid);

// The file record of a row and its messages (in the order given). A
// message without a msg_uuid is given a new one in the record only.
conversationFile conversationFileOf(const Conversation& c, const std::vector<ChatMessage>& messages);
// A message row of the conversation `conversation_id` from a file message.
ChatMessage messageOfFile(const conversationFileMessage& m, uint64_t conversation_id);

// The file text, and the content hash: SHA-256 (hex) of the compact JSON of
// {"title", "messages"} with the messages as in the file.
std::string encodeConversationFile(const conversationFile& f);
std::string contentHashOf(const conversationFile& f);
// Both at once (one serialisation of the messages).
struct EncodedConversation {
  std::string text;
  std::string hash;
};
EncodedConversation encodeConversationFileWithHash(const conversationFile& f);

// Reads a file's text: members absent or null take empty values, unknown
// ones are ignored; anything else (not an object, a member of the wrong
// type, a bad time, nesting too deep) is an error. Invalid UTF-8 reads as
// U+FFFD, as it would have been written.
Result<conversationFile> decodeConversationFile(std::string_view text);

// Writes the file of `uuid` with WriteFileAtomic (temporary file, flush,
// rename, flush of the folder), creating the chat folder when missing; the
// bytes it replaces are offered to the version history first (kind "chat").
// On failure the old file is untouched. `text` is the encoded record; one
// longer than kMaxConversationFileBytes is refused (ErrConversationFull).
Error writeConversationFileText(const VaultSession& session, std::string_view uuid, std::string_view text);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONVERSATION_FILE_H_
