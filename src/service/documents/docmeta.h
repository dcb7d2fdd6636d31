// The metadata worker: the summaries, tags and vectors derived from each
// document's text.
//
// Saving a document only marks it dirty. Sweeps over the stale documents
// (at vault open, every whole hour, after a rebuild) and a few callers that
// name one document arm a one-shot timer per document; a timer that fires
// while its vault is still open queues a job, and five workers run the
// jobs: captions, then the summary and tags, then the chunk vectors.
//
// A failed job leaves a mark in the document's meta_hash (or, when only the
// vectors failed, in its vec_hash, so a current summary stays):
//   cooldown:<n>:<hash>   n ordinary failures for that text; at 3 it waits
//                         for the text to change
//   permanent:<hash>      the provider refused the request for good
//   config:<id>:<hash>    the AI configuration lacked a model or its
//                         credentials were refused; waits until the
//                         configuration file (identity <id>) changes
// A mark empties the stored summary and tags, unless the model's reply
// merely did not decode: those keep them until a later reply replaces them.
//
// Each vault's work is kept by its owner (service/vault/vault_state.h): its
// timer map and dirty set under one lock, the ids of its queued jobs and
// the context of its AI calls under the queue's lock; the two are never
// held together. Closing the vault stops its timers, drops its queued jobs
// and cancels the AI calls of its jobs in progress; nothing is armed or
// queued for it after. Process-wide, made on first use and serving every
// vault: the five workers, the job queue and the failure count.
#ifndef QEL_SERVICE_DOCUMENTS_DOCMETA_H_
#define QEL_SERVICE_DOCUMENTS_DOCMETA_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "service/documents/caption.h"
#include "service/documents/docsummary.h"

namespace qel {

struct BootJob;
struct VaultSession;

// Adds document `doc_id` to the worker's set of changed documents, whose
// derived data it makes again.
void MarkDocMetaDirty(const VaultSession& session, uint64_t doc_id);
// Drops the pending work of a document that is being deleted: its armed
// timer and its dirty mark (a job already queued stays).
void CancelDocMeta(const VaultSession& session, uint64_t doc_id);

// Arms (or re-arms, restarting the delay) the timer of document `doc_id`;
// when it fires while `session` is still the current vault the document's
// job is queued. Timers and jobs hold the id only: a job reads the row's
// title and the file's text when it runs, and does nothing when the file
// no longer holds the row's text.
void scheduleDocMetaAfter(const VaultSession& session, uint64_t doc_id, std::chrono::milliseconds delay);
// Queues the document's job unless one is queued or running.
void enqueueDocMeta(const VaultSession& session, uint64_t doc_id);

// Schedules every document due for derived data after `delay`: with a chat
// model, those whose summary was not made for their text; with an
// embedding model, those whose vectors were not. Documents that a failure
// mark holds back for their text are left out; with neither model
// configured nothing is scheduled. Failures only log.
void scheduleStaleDocMeta(const VaultSession& session, std::chrono::milliseconds delay);
// scheduleStaleDocMeta with the 30-second delay of a sweep, of `session` or
// of the current vault.
void SweepStaleDocMeta(const VaultSession& session);
void SweepStaleDocMeta();
// The boot step: the sweep of the pipeline's session.
void SweepStaleDocMeta(const BootJob& job);
// Starts the hourly tick (hourlyDocMetaTick on the current vault) once per
// process; later calls do nothing.
void StartDocMetaHourly();


// Time from `now` to the next whole hour of UTC.
std::chrono::milliseconds nextDocMetaTickDelay(std::chrono::system_clock::time_point now);
// One hourly tick: logs the dirty count, empties the dirty set and sweeps
// `session` (the current vault) with a 1-second delay.
void hourlyDocMetaTick(const VaultSession& session);

// What the worker calls outside itself; tests replace them.
struct DocMetaDeps {
  std::function<Result<SummaryAndTags>(const Context&, const VaultSession&, std::string_view title,
                                       std::string_view text)>
      generate_summary;
  std::function<CaptionedText(const Context&, const VaultSession&, std::string_view markdown)> inline_captions;
  std::function<Error(const Context&, const VaultSession&, uint64_t doc_id, std::string_view title,
                      std::string_view text, std::string_view content_hash)>
      sync_chunks;
  std::function<bool()> embedding_enabled;
  // A chat model is configured (summaries and tags can be made).
  std::function<bool()> summary_enabled;
  // Changes whenever the AI configuration is written.
  std::function<std::string()> ai_config_identity;
  // A one-shot timer running fn after delay; the result stops it.
  std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)> start_timer;
  std::function<std::chrono::system_clock::time_point()> now;
  // Time limits of the three calls of a job.
  std::chrono::milliseconds caption_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds summary_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds chunk_limit{std::chrono::seconds(120)};
};

// The real calls.
DocMetaDeps DefaultDocMetaDeps();

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCMETA_H_
