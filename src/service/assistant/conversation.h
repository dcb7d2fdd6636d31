// The conversation store: one file per conversation under personal/chat
// (service/assistant/conversation_file.h), the truth, indexed by the rows of
// models/conversation.h, which the chat, the knowledge graph and the
// metadata workers read.
//
// Every change of a conversation runs under that conversation's lock
// (conversationMu): adding a message, removing or replacing messages,
// deleting it, and re-indexing its rows from the file (the reconciliation at
// vault open, a restore from the trash). A change first re-indexes the rows
// from the file when the file's content hash differs from the row's (the
// file was changed outside), then writes the whole file from the rows, then
// the rows of the change in one transaction. A failure between the two
// leaves the file ahead of the rows; its hash then differs from the row's,
// and the next change or vault open re-indexes the conversation from it.
//
// A message's row id is stable while its rows are; a re-index from the file
// inserts them again with new ids, and only the message's uuid (MsgUUID,
// its "id" in the file) stays.
//
// Errors are internal texts ("write chat file: ...", the database's own);
// the routes report their own messages.
#ifndef QEL_SERVICE_ASSISTANT_CONVERSATION_H_
#define QEL_SERVICE_ASSISTANT_CONVERSATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/conversation.h"
#include "service/assistant/conversation_file.h"

namespace qel {

struct BootJob;
struct VaultSession;

// The lock of one conversation of the session's vault, by its uuid: the
// same mutex for every caller while anyone holds it. Every operation below
// takes it itself, so a caller that holds it must not call them; it is for
// work that must not overlap a change, such as storing derived data made
// from the messages it read.
std::shared_ptr<std::mutex> conversationMu(const VaultSession& session, std::string_view uuid);

// A new conversation with no messages: a new uuid, created and updated now.
// The file is written first, then the row inserted with its content hash;
// the row with its id is returned.
Result<Conversation> CreateConversation(const VaultSession& session, std::string_view title);

struct LoadedConversation {
  Conversation conversation;
  std::vector<ChatMessage> messages;  // in id order
};

// The row and its messages, brought in line with the file first.
Result<LoadedConversation> LoadConversation(const VaultSession& session, uint64_t conversation_id);

// Appends `message` (its role, content, images, linked item, tool events,
// model and usage; id, uuid and creation time are made here) and sets the
// conversation's updated_at to the message's time. Returns the stored row.
Result<ChatMessage> AddMessage(const VaultSession& session, uint64_t conversation_id, ChatMessage message);

// Removes the last message when it is an assistant's (the conversation's
// updated_at stays); whether one was removed.
Result<bool> DeleteTrailingAssistant(const VaultSession& session, uint64_t conversation_id);

// Changes a conversation's messages as one change. `edit` gets the stored
// messages in order and may drop any of them, change any member of a kept
// one but its id, and append new ones (id 0, after every kept one); a new
// message without a uuid or a creation time gets one (now). Its error ends
// the change before anything is written. When messages were added, the
// conversation's updated_at becomes the newest one's time. Nothing is
// written when nothing changed. Returns the conversation and its messages
// as stored (new ones with their ids).
using MessageEdit = std::function<Error(std::vector<ChatMessage>& messages)>;
Result<LoadedConversation> ReplaceMessages(const VaultSession& session, uint64_t conversation_id,
                                           const MessageEdit& edit);
// The same for the conversation of a file, by its uuid: a file without a
// row is indexed first. ErrRecordNotFound() when there is neither.
Result<LoadedConversation> ReplaceMessagesOf(const VaultSession& session, std::string_view uuid,
                                             const MessageEdit& edit);

// Moves the conversation into the trash (".trash/<nanoseconds>_<uuid>.chat.json"
// with a row of kind "chat") and deletes its rows. The trash row is written
// before the file moves and removed again when the move fails; a
// conversation whose file is missing is written into the trash from its
// rows, so that its entry restores.
Error DeleteConversation(const VaultSession& session, uint64_t conversation_id);

// Brings the rows in line with personal/chat/<uuid>.chat.json: a file
// without a row gets one (uuid = `uuid`, whatever the file's "id" says);
// a row whose content hash differs gets the file's messages, title and
// times, and its topics and summary are cleared. One transaction. A read or
// parse error of the file is returned.
Error reconcileOneConversationFile(const VaultSession& session, std::string_view uuid);

// At vault open (conversation_migrate.cpp): the open-time move of
// conversations that live only in the database into files, the boot step
// that brings the rows in line with the files, and the repair of
// updated_at times that earlier versions inflated.
void MigrateConversationsToFiles();
void ReconcileConversations(const BootJob& job);
struct RepairResult {
  int corrected = 0;
  Error err;
};
RepairResult RepairInflatedConvUpdatedAt(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONVERSATION_H_
