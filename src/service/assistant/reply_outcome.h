// What the person made of a stored reply's proposals, kept in the reply
// itself so that the conversation, opened again, shows it: a proposed new
// document the person saved becomes a "doc_created" event with the path it
// was saved at (the name and folder the person chose, not the proposed
// ones), and suggested changes the person applied to a document add a
// "patch_applied" event naming it. Both go through the conversation store
// (one change of the conversation's file and rows); recording the same
// outcome again changes nothing.
#ifndef QEL_SERVICE_ASSISTANT_REPLY_OUTCOME_H_
#define QEL_SERVICE_ASSISTANT_REPLY_OUTCOME_H_

#include <cstdint>
#include <string>

#include "common/error.h"

namespace qel {

struct VaultSession;

struct ReplyOutcome {
  std::string kind;      // kDocCreatedEvent or kPatchAppliedEvent
  std::string path;      // the saved document, or the document changed
  std::string proposed;  // doc_created: the path of the proposal that was saved
};

// Whether `outcome` is one that can be recorded: a known kind and paths of
// the document area (a saved document under personal/post ending in ".md"),
// each as SafeRelPath gives it.
bool ValidReplyOutcome(const ReplyOutcome& outcome);

// Records `outcome` in the assistant message `message_id` of the
// conversation. ErrRecordNotFound() when the conversation has no such
// reply, or (doc_created) the reply holds neither the proposal nor the
// saved document.
Error RecordReplyOutcome(const VaultSession& session, uint64_t conversation_id, uint64_t message_id,
                         const ReplyOutcome& outcome);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_REPLY_OUTCOME_H_
