// Conversation metadata work: the topics of each conversation with their
// search tokens (which the topic graph reads), and the rolling summary of
// its older messages (which the chat turn sends in their place).
//
// Both are made in the background, never during a chat turn. Each saved
// answer (re)arms a one-shot timer of its conversation: the run comes 180 s
// after the latest answer, but never later than 900 s after the first
// answer no run has covered yet (and never sooner than 1 s). The run first
// refreshes the topics, then compacts the history, each with at most one
// model call of 60 s. At vault open a sweep schedules the conversations
// whose topics are stale (30 s, then one every 20 s), and a later sweep
// fills in topic tokens that are missing; with no chat model configured
// the sweep schedules nothing.
//
// Each vault has a table, kept by its owner (service/vault/vault_state.h):
// its armed timers and the set of its conversations whose run is in
// progress, under one lock that is held only to arm, stop or remove and
// never during a model call. Each run keeps the vault session it was armed
// in, writes only through that session's database and checks it is still
// the current vault before every write. Runs of one conversation never
// overlap: a timer that fires while its conversation's run is working
// leaves the run to go once more when it is done. Closing a vault stops its
// timers, and nothing is armed for it after. Failures are only logged.
#ifndef QEL_SERVICE_ASSISTANT_CONV_META_H_
#define QEL_SERVICE_ASSISTANT_CONV_META_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// Arms (or re-arms) the conversation's metadata timer in that vault.
void ScheduleConvMeta(const VaultSession& session, uint64_t conversation_id);
// Drops the conversation's pending metadata work (it was deleted).
void CancelConvMeta(const VaultSession& session, uint64_t conversation_id);
// Re-arms the conversation's timer with this delay, counting its changes
// afresh from now.
void scheduleConvMetaAfter(const VaultSession& session, uint64_t conversation_id, std::chrono::milliseconds delay);

// Boot steps: topics for the conversations that changed since theirs were
// made, and topic tokens for the conversations whose topics have none.
void SweepStaleConvTopics(const BootJob& job);
void SweepMissingTopicTokens(const BootJob& job);

// The run of one conversation, in this order (also called directly by
// tests): the topics when the conversation changed after they were made,
// then the summary of the messages older than the verbatim window that it
// does not cover yet (at most 40000 bytes of dialogue a run).
void generateConvMeta(const VaultSession& session, uint64_t conversation_id);
void compactConvHistory(const VaultSession& session, uint64_t conversation_id);

// The rolling summary of a conversation: one model call on the chat model
// in the language of the title and dialogue. `previous` is the summary so
// far, which the answer merges with the new dialogue.
Result<std::string> GenerateHistorySummary(const Context& ctx, std::string_view title, std::string_view previous,
                                           std::string_view dialogue);

// The model's topic answer as stored: split at "," and "，", graph terms
// only, repeats (in any case) dropped, at most 5, joined with ",".
std::string sanitizeConvTopics(std::string_view answer);

// What the work calls outside itself; tests replace it.
struct ConvMetaDeps {
  // A one-shot timer running fn after delay; the result stops it.
  std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)> start_timer;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<Result<std::string>(const Context&, std::string_view title, std::string_view text)> topics;
  std::function<Result<std::string>(const Context&, std::string_view title, std::string_view previous,
                                    std::string_view dialogue)>
      summary;
  // A chat model is configured; without one the vault-open sweep
  // schedules nothing.
  std::function<bool()> model_enabled;
  std::chrono::milliseconds call_limit{std::chrono::seconds(60)};
};
ConvMetaDeps DefaultConvMetaDeps();

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONV_META_H_
