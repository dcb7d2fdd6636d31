/*
 * Turns a person's decision about a reply into a change of that reply's tool events. The outcome
 * is validated first, then the stored messages are edited in a callback given to ReplaceMessages:
 * an applied patch adds an event, and a saved proposal is rewritten in place. Both paths accept an
 * outcome that is already recorded, so a repeated call succeeds.
 */
#include "service/assistant/reply_outcome.h"

#include <algorithm>

#include "models/conversation.h"
#include "models/db.h"
#include "service/assistant/conversation.h"
#include "service/documents/docpath.h"

namespace qel {

namespace {

constexpr std::string_view kDocArea = "personal/post/";
constexpr std::string_view kDocPending = "doc_pending";
// Far above any path the document routes take.
constexpr size_t kMaxOutcomePath = 4096;

// A path passes only if SafeRelPath returns it unchanged, so two spellings of one document cannot
// be recorded as different paths.
bool Canonical(const std::string& path) {
  if (path.empty() || path.size() > kMaxOutcomePath) return false;
  Result<std::string> clean = SafeRelPath(path);
  return clean.ok() && *clean == path;
}

// The 3 is the length of ".md": "personal/post/.md" has 17 characters, no more than 14 + 3, and is
// refused for having no name.
bool InDocArea(const std::string& path) {
  return Canonical(path) && path.starts_with(kDocArea) && path.size() > kDocArea.size() + 3 && path.ends_with(".md");
}

}  // namespace

bool ValidReplyOutcome(const ReplyOutcome& outcome) {
  if (outcome.kind == kDocCreatedEvent) return InDocArea(outcome.path) && InDocArea(outcome.proposed);
  if (outcome.kind == kPatchAppliedEvent) return Canonical(outcome.path) && outcome.proposed.empty();
  return false;
}

Error RecordReplyOutcome(const VaultSession& session, uint64_t conversation_id, uint64_t message_id,
                         const ReplyOutcome& outcome) {
  if (!ValidReplyOutcome(outcome)) return Error::New("not a reply outcome");
  auto has = [](const ChatMessage& m, std::string_view kind, const std::string& path) {
    return std::any_of(m.ToolEvents.begin(), m.ToolEvents.end(),
                       [&](const ToolEvent& ev) { return ev.Kind == kind && ev.Path == path; });
  };
  Result<LoadedConversation> changed =
      ReplaceMessages(session, conversation_id, [&](std::vector<ChatMessage>& msgs) -> Error {
        auto m = std::find_if(msgs.begin(), msgs.end(), [&](const ChatMessage& x) { return x.ID == message_id; });
        if (m == msgs.end() || m->Role != "assistant") return ErrRecordNotFound();
        if (outcome.kind == kPatchAppliedEvent) {
          if (!has(*m, kPatchAppliedEvent, outcome.path)) {
            m->ToolEvents.push_back(ToolEvent{.Kind = std::string(kPatchAppliedEvent), .Path = outcome.path});
          }
          return Error();
        }
        // The proposal keeps its place and its content; it now names where
        // it was saved.
        for (ToolEvent& ev : m->ToolEvents) {
          if (ev.Kind == kDocPending && ev.Path == outcome.proposed) {
            ev.Kind = std::string(kDocCreatedEvent);
            ev.Path = outcome.path;
            return Error();
          }
        }
        // On a repeated call the proposal has already become a doc_created event, so finding that
        // event counts as success.
        return has(*m, kDocCreatedEvent, outcome.path) ? Error() : ErrRecordNotFound();
      });
  return changed.ok() ? Error() : changed.error();
}

}  // namespace qel
