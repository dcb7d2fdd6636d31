#include "service/documents/docmeta.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/format.h"
#include "common/free_memory.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "common/vault_paths.h"
#include "models/chunk.h"
#include "models/db.h"
#include "models/document.h"
#include "service/ai/aiclient.h"
#include "service/ai/embedding.h"
#include "service/ai/llm.h"
#include "service/ai/llm_retry.h"
#include "service/ai/openai_client.h"
#include "service/documents/caption.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/hooks.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using std::chrono::milliseconds;

constexpr char kVecPrefix[] = "v3:";
constexpr char kCooldownPrefix[] = "cooldown:";
constexpr char kPermanentPrefix[] = "permanent:";
constexpr char kConfigPrefix[] = "config:";
constexpr int kWorkers = 5;
constexpr int kMaxCooldown = 3;
constexpr int kFailuresToDrop = 3;
constexpr milliseconds kSweepDelay = std::chrono::seconds(30);
constexpr milliseconds kTickDelay = std::chrono::seconds(1);
// A run of this many jobs ending gives the freed heap back when it is over
// kBurstKeepFree; a save's single job does not walk the heaps.
constexpr int kBurstJobs = 64;
constexpr size_t kBurstKeepFree = size_t{8} << 20;

// One armed timer; a firing timer removes the map entry only when the entry
// is still its own record.
struct Pending {
  std::function<void()> stop;
};

// The documents one sweep found due. Its one timer queues them as one
// entry, from which the workers take the next id as they come free: a
// sweep of a whole vault holds 8 bytes a document, not a timer and a job
// each. `next` is guarded by the scheduler's queue_mu.
struct SweepIds {
  std::vector<uint64_t> ids;
  size_t next = 0;
};

// A sweep's armed timer.
struct ArmedSweep {
  std::function<void()> stop;
  size_t docs = 0;
};

// The metadata work of one vault, kept by the vault's owner
// (service/vault/vault_state.h): its armed timers, its dirty set, the ids
// of its queued jobs and the context of its jobs' AI calls. A session
// without an owner (no vault open) has none: nothing is armed or queued
// for it.
// `mu` guards pending, dirty and closed; `queued`, work_ctx and cancel_work
// are guarded by the scheduler's queue_mu. The two are never held together.
struct DocMetaWork {
  DocMetaWork() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    work_ctx = ctx;
    cancel_work = cancel;
  }
  // The vault closed: its timers stop and its jobs go (StopDocMetaWorkOf);
  // nothing is armed or queued for it after.
  void OnVaultClose();

  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending;
  std::vector<std::shared_ptr<ArmedSweep>> sweeps;
  std::unordered_set<uint64_t> dirty;
  bool closed = false;

  std::unordered_set<uint64_t> queued;
  // Cancelled when the work stops: the AI calls of its jobs in progress end.
  Context work_ctx = Context::Background();
  std::function<void()> cancel_work = [] {};
};

// A queued job names its document only: the title and the text are read
// when the job runs, so neither the queue nor the armed timers hold any
// document's text. A sweep's entry names its documents instead (`sweep`,
// with `id` 0) and stays at the front until they are all taken.
struct Job {
  VaultSession session;  // its generation is the job's
  DocMetaWork* work = nullptr;  // the session's, alive while the session is
  uint64_t id = 0;
  std::shared_ptr<SweepIds> sweep;

  // The documents the entry stands for (queue_mu held).
  size_t docs() const { return sweep ? sweep->ids.size() - sweep->next : 1; }
};

enum class Outcome { kSkipped, kSucceeded, kFailed };

// The scheduler, serving every vault: the five workers and their queue.
// queue_mu guards the members below it. Made on first use and never
// destroyed, so the workers may outlive static destruction at exit.
struct Scheduler {
  std::mutex queue_mu;
  std::condition_variable queue_cv;  // queue not empty
  std::condition_variable idle_cv;   // a job ended (tests wait on it)
  std::deque<Job> queue;
  int failures = 0;
  int running = 0;
  int ran_since_idle = 0;  // jobs ended since the queue last ran dry
  bool workers_started = false;

  // Guards deps; jobs take a copy when they start.
  std::mutex deps_mu;
  DocMetaDeps deps = DefaultDocMetaDeps();
};

Scheduler& Sched() {
  static Scheduler* s = new Scheduler();
  return *s;
}

DocMetaWork* DocMetaWorkOf(const VaultSession& session) { return StateOf<DocMetaWork>(session); }

// Drops the work's armed timers, its dirty set and its queued jobs, and
// cancels the AI calls of its jobs in progress.
void StopDocMetaWorkOf(DocMetaWork& w) {
  Scheduler& s = Sched();
  {
    std::lock_guard<std::mutex> lock(w.mu);
    for (auto& [id, pending] : w.pending) pending->stop();
    w.pending.clear();
    for (auto& sweep : w.sweeps) sweep->stop();
    w.sweeps.clear();
    w.dirty.clear();
  }
  std::vector<Job> dropped;  // let go after the lock: a job may hold the last of its vault
  {
    std::lock_guard<std::mutex> lock(s.queue_mu);
    for (auto it = s.queue.begin(); it != s.queue.end();) {
      if (it->work != &w) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = s.queue.erase(it);
    }
    w.queued.clear();
    s.failures = 0;
    w.cancel_work();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    w.work_ctx = ctx;
    w.cancel_work = cancel;
  }
  s.idle_cv.notify_all();
}

void DocMetaWork::OnVaultClose() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
  StopDocMetaWorkOf(*this);
}

// count(work) of the session's work, 0 without one (tests).
size_t CountDocMetaWork(const VaultSession& session, size_t (*count)(DocMetaWork&)) {
  DocMetaWork* w = DocMetaWorkOf(session);
  return w ? count(*w) : 0;
}

DocMetaDeps Deps() {
  Scheduler& s = Sched();
  std::lock_guard<std::mutex> lock(s.deps_mu);
  return s.deps;
}

// --- Failure marks ---------------------------------------------------------------

// "<prefix><n or id>:<hash>", split at the last ":".
bool splitMark(std::string_view text, std::string_view prefix, std::string_view* middle, std::string_view* hash) {
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  *middle = rest.substr(0, colon);
  *hash = rest.substr(colon + 1);
  return true;
}

// The n and hash of a cooldown mark; false when `text` is none.
bool parseCooldown(std::string_view text, int* n, std::string_view* hash) {
  std::string_view count;
  if (!splitMark(text, kCooldownPrefix, &count, hash) || count.empty() || count.size() > 9) return false;
  int value = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *n = value;
  return true;
}

bool isMark(std::string_view text) {
  return text.starts_with(kCooldownPrefix) || text.starts_with(kPermanentPrefix) || text.starts_with(kConfigPrefix);
}

// Whether a mark holds the document back for the text of hash h.
bool metaPaused(std::string_view mark, std::string_view h, std::string_view config_id) {
  if (mark.starts_with(kCooldownPrefix)) {
    int n = 0;
    std::string_view hash;
    return parseCooldown(mark, &n, &hash) && n >= kMaxCooldown && hash == h;
  }
  if (mark.starts_with(kPermanentPrefix)) return mark.substr(sizeof(kPermanentPrefix) - 1) == h;
  std::string_view id, hash;
  return splitMark(mark, kConfigPrefix, &id, &hash) && hash == h && id == config_id;
}

// A failure of the AI set-up rather than of the document: no model, or
// credentials the provider refused. Retried once the configuration changes.
bool isConfigFailure(const Error& err) {
  for (const Error& config : AIConfigErrors()) {
    if (IsError(err, config)) return true;
  }
  const int status = ProviderErrorStatus(err);
  return status == 401 || status == 403;
}

std::string aiConfigFileIdentity() {
  struct stat st;
  if (CurrentFileSystem().stat(aiConfigPath(), &st) != 0) return "none";
  return HashContent(Sprintf("%d:%d:%d.%d", static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                             static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)))
      .substr(0, 16);
}

// Records a failed job against the text of hash h: in vec_hash when only the
// vectors failed (the summary is current), else in meta_hash. The mark
// empties the stored summary and tags unless `keep_summary`.
void onFailed(const VaultSession& session, uint64_t id, const std::string& h, const Error& err, bool vectors_only,
              bool keep_summary, const std::string& config_id) {
  Database& db = *session.db;
  Result<Document> row = FindDocByID(db, id);
  if (!row.ok() || row->ContentHash != h) return;
  auto write = [&](const std::string& mark, bool keep_summary) {
    if (vectors_only) return UpdateDocVecHash(db, id, mark);
    return keep_summary ? UpdateDocMeta(db, id, row->Summary, row->Tags, mark) : UpdateDocMeta(db, id, "", "", mark);
  };
  if (isConfigFailure(err)) {
    if (Error e = write(kConfigPrefix + config_id + ":" + h, /*keep_summary=*/true)) {
      QLOG("doc-meta cooldown: failed to mark doc %d waiting for AI config: %v", id, e);
    } else {
      QLOG("doc-meta cooldown: doc %d waits for an AI configuration change: %v", id, err);
    }
    return;
  }
  if (IsPermanentAIError(err)) {
    if (Error e = write(kPermanentPrefix + h, keep_summary)) {
      QLOG("doc-meta cooldown: failed to mark doc %d permanent: %v", id, e);
    }
    return;
  }
  int n = 1;
  int previous = 0;
  std::string_view hash;
  if (parseCooldown(vectors_only ? row->VecHash : row->MetaHash, &previous, &hash) && hash == h) n = previous + 1;
  if (n > kMaxCooldown) n = kMaxCooldown;
  if (Error e = write(Sprintf("%s%d:%s", kCooldownPrefix, n, h), keep_summary)) {
    QLOG("doc-meta cooldown: failed to mark doc %d cooling: %v", id, e);
    return;
  }
  QLOG("doc-meta cooldown: doc %d failure %d/%d, %s", id, n, kMaxCooldown,
       n < kMaxCooldown ? "retrying at next hour tick" : "cooling until content changes");
}

// --- One job -----------------------------------------------------------------------

// Summary and tags of one job; a result for a text that moved on is dropped
// without error.
Error refreshDocSummary(const Context& work, const DocMetaDeps& deps, const Job& job, const std::string& title,
                        std::string_view content, std::string_view captioned, const std::string& h) {
  auto [ctx, cancel] = Context::WithTimeout(work, deps.summary_limit);
  Result<SummaryAndTags> result = deps.generate_summary(ctx, job.session, title, captioned);
  cancel();
  if (!result.ok()) return result.error();
  Database& db = *job.session.db;
  Result<Document> row = FindDocByID(db, job.id);
  if (!row.ok() || row->ContentHash != h) {
    QLOG("summary/tags result discarded, content moved on (doc %d)", job.id);
    return Error();
  }
  if (Error err = UpdateDocMeta(db, job.id, result->summary, result->tags, h)) return err;
  QLOG("summary/tags updated (doc %d), summary preview=%q", job.id, previewText(result->summary, 256));
  if (Error err = SyncFTS(db, job.id, title, WithCaptionSearchText(job.session, content),
                          MergeDocTags(row->ManualTags, result->tags))) {
    QLOG("FTS resync failed (doc %d): %v", job.id, err);
  }
  return Error();
}

// The text of the document of `row` as its file holds it now.
Result<std::string> readDocText(const VaultSession& session, const Document& row) {
  // A row's path comes from a database that may have been copied in with
  // the vault: only a path inside the vault is read.
  Result<std::string> rel = SafeRelPath(row.RelPath);
  if (!rel.ok()) return rel.error();
  return ReadFile(GetDocFullPath(session, *rel));
}

Outcome generateDocMeta(const Context& work, const DocMetaDeps& deps, const Job& job) {
  Database& db = *job.session.db;
  Result<Document> row = FindDocByID(db, job.id);
  if (!row.ok()) return Outcome::kSkipped;
  Result<std::string> text = readDocText(job.session, *row);
  if (!text.ok()) {
    QLOG("doc-meta job: read %s failed: %v", row->RelPath, text.error());
    return Outcome::kSkipped;
  }
  // A file that holds another text than its row was changed outside the
  // program: the next indexing of it makes it due again.
  const std::string h = HashContent(*text);
  if (row->ContentHash != h) return Outcome::kSkipped;
  const std::string& title = row->Title;
  const std::string& content = *text;
  const std::string config_id = deps.ai_config_identity();
  if (metaPaused(row->MetaHash, h, config_id)) return Outcome::kSkipped;
  bool summary_needed = row->MetaHash != h;
  const bool vectors_needed =
      deps.embedding_enabled() && row->VecHash != kVecPrefix + h && !metaPaused(row->VecHash, h, config_id);
  if (!summary_needed && !vectors_needed) return Outcome::kSkipped;

  CaptionedText captioned;
  {
    auto [ctx, cancel] = Context::WithTimeout(work, deps.caption_limit);
    captioned = deps.inline_captions(ctx, job.session, content);
    cancel();
  }
  // Vectors made before captions existed: the summary did not see the
  // pictures either.
  if (!summary_needed && captioned.count > 0 && vectors_needed && !row->VecHash.starts_with(kVecPrefix) &&
      !isMark(row->VecHash)) {
    if (InvalidateDocMeta(db, job.id).ok()) summary_needed = true;
  }
  if (!job.session.Current()) return Outcome::kSkipped;
  // A picture that could not be described this time: nothing is made
  // without it, and the stored summary stays until a later run.
  if (captioned.failure) {
    QLOG("image captions incomplete (doc %d): %v", job.id, captioned.failure);
    onFailed(job.session, job.id, h, captioned.failure, /*vectors_only=*/!summary_needed, /*keep_summary=*/true,
             config_id);
    return Outcome::kFailed;
  }

  Error kept;
  bool summary_current = !summary_needed;
  // A reply that does not decode says nothing against the stored summary
  // and tags: they stay until a later reply replaces them.
  bool keep_summary = false;
  if (summary_needed) {
    kept = refreshDocSummary(work, deps, job, title, content, captioned.text, h);
    if (kept) {
      QLOG("summary/tags generation failed (doc %d): %v", job.id, kept);
      keep_summary = IsUnparsableSummaryReply(kept);
    } else {
      summary_current = true;
    }
  }
  if (vectors_needed && job.session.Current()) {
    auto [ctx, cancel] = Context::WithTimeout(work, deps.chunk_limit);
    Error err = deps.sync_chunks(ctx, job.session, job.id, title, captioned.text, h);
    cancel();
    if (err) {
      QLOG("chunk embedding failed (doc %d): %v", job.id, err);
      kept = err;
    }
  }
  if (!kept) return Outcome::kSucceeded;
  // A close cancelled the calls: nothing to hold against the document.
  if (!job.session.Current()) return Outcome::kSkipped;
  onFailed(job.session, job.id, h, kept, /*vectors_only=*/summary_current, keep_summary, config_id);
  return Outcome::kFailed;
}

// --- Queue and workers -------------------------------------------------------------

void docMetaWorker() {
  Scheduler& s = Sched();
  for (;;) {
    Job job;
    Context work = Context::Background();
    {
      std::unique_lock<std::mutex> lock(s.queue_mu);
      s.queue_cv.wait(lock, [&] { return !s.queue.empty(); });
      Job& front = s.queue.front();
      if (front.sweep) {
        // The sweep's next document that is not queued or running already.
        SweepIds& sweep = *front.sweep;
        uint64_t id = 0;
        while (id == 0 && sweep.next < sweep.ids.size()) {
          const uint64_t next = sweep.ids[sweep.next++];
          if (front.work->queued.insert(next).second) id = next;
        }
        job = Job{front.session, front.work, id, nullptr};
        if (sweep.next >= sweep.ids.size()) s.queue.pop_front();
      } else {
        job = std::move(front);
        s.queue.pop_front();
      }
      if (job.id == 0) {
        lock.unlock();
        job = Job{};  // let go after the lock
        continue;
      }
      work = job.work->work_ctx;
      ++s.running;
    }
    const Outcome outcome = job.session.Current() ? generateDocMeta(work, Deps(), job) : Outcome::kSkipped;
    size_t dropped = 0;
    bool emptied = false;
    std::deque<Job> dropped_jobs;  // let go after the lock, as `job` is
    {
      std::lock_guard<std::mutex> lock(s.queue_mu);
      job.work->queued.erase(job.id);
      if (outcome == Outcome::kSucceeded) {
        s.failures = 0;
      } else if (outcome == Outcome::kFailed && ++s.failures >= kFailuresToDrop) {
        for (const Job& j : s.queue) {
          dropped += j.docs();
          if (!j.sweep) j.work->queued.erase(j.id);
        }
        dropped_jobs.swap(s.queue);
        s.failures = 0;
        emptied = true;
      }
    }
    if (emptied) {
      QLOG(
          "doc-meta queue: %d consecutive failure(s) (last doc %d), pausing and dropping %d queued job(s) — "
          "check AI config; they retry on next save or restart",
          kFailuresToDrop, job.id, dropped);
    }
    // The job lets go of its vault before it counts as done.
    job = Job{};
    dropped_jobs.clear();
    bool burst_ended = false;
    {
      std::lock_guard<std::mutex> lock(s.queue_mu);
      --s.running;
      ++s.ran_since_idle;
      if (s.queue.empty() && s.running == 0) {
        burst_ended = s.ran_since_idle >= kBurstJobs;
        s.ran_since_idle = 0;
      }
    }
    s.idle_cv.notify_all();
    // After a sweep's burst the workers' heaps keep what its jobs freed.
    if (burst_ended) GiveBackFreeMemory(kBurstKeepFree, "[doc-meta]");
  }
}

}  // namespace

DocMetaDeps DefaultDocMetaDeps() {
  DocMetaDeps d;
  d.generate_summary = GenerateSummaryAndTags;
  d.inline_captions = InlineImageCaptions;
  d.sync_chunks = [](const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                     std::string_view text, std::string_view content_hash) -> Error {
    DocumentsHooks hooks = DocumentsUpperCalls();
    if (!hooks.sync_chunks) return Error::New("no chunk index installed");
    return hooks.sync_chunks(ctx, session, doc_id, title, text, content_hash);
  };
  d.embedding_enabled = embeddingEnabled;
  d.summary_enabled = ChatModelConfigured;
  d.ai_config_identity = aiConfigFileIdentity;
  d.start_timer = [](milliseconds delay, std::function<void()> fn) -> std::function<void()> {
    TaskHandle handle = BackgroundExecutor().PostDelayed(delay, std::move(fn));
    return [handle] { handle.Cancel(); };
  };
  d.now = [] { return std::chrono::system_clock::now(); };
  return d;
}

void SetDocMetaDepsForTest(DocMetaDeps deps) {
  Scheduler& s = Sched();
  std::lock_guard<std::mutex> lock(s.deps_mu);
  s.deps = std::move(deps);
}

void WaitDocMetaIdleForTest() {
  Scheduler& s = Sched();
  std::unique_lock<std::mutex> lock(s.queue_mu);
  s.idle_cv.wait(lock, [&] { return s.queue.empty() && s.running == 0; });
}

size_t DocMetaPendingForTest(const VaultSession& session) {
  return CountDocMetaWork(session, [](DocMetaWork& w) {
    std::lock_guard<std::mutex> lock(w.mu);
    size_t n = w.pending.size();
    for (const auto& sweep : w.sweeps) n += sweep->docs;
    return n;
  });
}

size_t DocMetaDirtyForTest(const VaultSession& session) {
  return CountDocMetaWork(session, [](DocMetaWork& w) {
    std::lock_guard<std::mutex> lock(w.mu);
    return w.dirty.size();
  });
}

void MarkDocMetaDirty(const VaultSession& session, uint64_t doc_id) {
  DocMetaWork* w = DocMetaWorkOf(session);
  if (w == nullptr) return;
  std::lock_guard<std::mutex> lock(w->mu);
  if (!w->closed) w->dirty.insert(doc_id);
}

void CancelDocMeta(const VaultSession& session, uint64_t doc_id) {
  DocMetaWork* w = DocMetaWorkOf(session);
  if (w == nullptr) return;
  std::lock_guard<std::mutex> lock(w->mu);
  if (auto it = w->pending.find(doc_id); it != w->pending.end()) {
    it->second->stop();
    w->pending.erase(it);
  }
  w->dirty.erase(doc_id);
}

void scheduleDocMetaAfter(const VaultSession& session, uint64_t doc_id, milliseconds delay) {
  DocMetaWork* w = DocMetaWorkOf(session);
  if (w == nullptr) return;
  const DocMetaDeps deps = Deps();
  std::lock_guard<std::mutex> lock(w->mu);
  if (w->closed) return;
  if (auto it = w->pending.find(doc_id); it != w->pending.end()) it->second->stop();
  auto record = std::make_shared<Pending>();
  std::weak_ptr<Pending> self = record;
  // The timer facility may run the callback at once on another thread; it
  // then waits for this lock, under which the record is complete. The
  // session the callback holds keeps `w` alive.
  record->stop =
      deps.start_timer(delay, [session, w, doc_id, self] {
        {
          std::lock_guard<std::mutex> lock(w->mu);
          auto it = w->pending.find(doc_id);
          std::shared_ptr<Pending> mine = self.lock();
          if (it != w->pending.end() && mine && it->second == mine) w->pending.erase(it);
        }
        if (session.Current()) enqueueDocMeta(session, doc_id);
      });
  w->pending[doc_id] = std::move(record);
}

namespace {

// Starts the workers on the first job (queue_mu held).
void startWorkersLocked(Scheduler& s) {
  if (s.workers_started) return;
  s.workers_started = true;
  for (int i = 0; i < kWorkers; ++i) std::thread(docMetaWorker).detach();
}

// Queues the documents of a sweep whose timer fired, as one entry.
void enqueueSweep(const VaultSession& session, std::shared_ptr<SweepIds> sweep) {
  Scheduler& s = Sched();
  DocMetaWork* w = DocMetaWorkOf(session);
  if (w == nullptr || sweep->ids.empty()) return;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->closed) return;
  }
  {
    std::lock_guard<std::mutex> lock(s.queue_mu);
    startWorkersLocked(s);
    s.queue.push_back(Job{session, w, 0, std::move(sweep)});
  }
  s.queue_cv.notify_all();
}

}  // namespace

void enqueueDocMeta(const VaultSession& session, uint64_t doc_id) {
  Scheduler& s = Sched();
  DocMetaWork* found = DocMetaWorkOf(session);
  if (found == nullptr) return;
  DocMetaWork& w = *found;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.closed) return;
  }
  {
    std::lock_guard<std::mutex> lock(s.queue_mu);
    startWorkersLocked(s);
    if (!w.queued.insert(doc_id).second) {
      QLOG("doc-meta queue: doc %d already queued, skipping duplicate enqueue", doc_id);
      return;
    }
    s.queue.push_back(Job{session, &w, doc_id});
  }
  s.queue_cv.notify_one();
}

void scheduleStaleDocMeta(const VaultSession& session, milliseconds delay) {
  if (!session.db) {
    QLOG("stale doc-meta sweep failed: %v", ErrVaultNotOpen());
    return;
  }
  const DocMetaDeps deps = Deps();
  // Without a chat model no summary is made, without an embedding model no
  // vectors: with neither, no document is due for anything.
  const bool summaries = deps.summary_enabled();
  const bool vectors = deps.embedding_enabled();
  if (!summaries && !vectors) return;
  // The marks that hold a document back until its text (or, for "config:",
  // the AI configuration) changes; metaPaused reads the same ones. A
  // cooldown mark is written with at most kMaxCooldown.
  const std::vector<std::string> held = {kPermanentPrefix, Sprintf("%s%d:", kCooldownPrefix, kMaxCooldown),
                                         kConfigPrefix + deps.ai_config_identity() + ":"};
  Result<std::vector<uint64_t>> ids = ListDocIDsMetaDue(*session.db, summaries, vectors, kVecPrefix, held);
  if (!ids.ok()) {
    QLOG("stale doc-meta sweep failed: %v", ids.error());
    return;
  }
  if (ids->empty()) return;
  DocMetaWork* w = DocMetaWorkOf(session);
  if (w == nullptr) return;
  const size_t due = ids->size();
  auto sweep = std::make_shared<SweepIds>();
  sweep->ids = std::move(*ids);
  auto armed = std::make_shared<ArmedSweep>();
  armed->docs = due;
  std::weak_ptr<ArmedSweep> self = armed;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->closed) return;
    // As in scheduleDocMetaAfter, the callback may run at once on another
    // thread and then waits for this lock.
    armed->stop = deps.start_timer(delay, [session, w, sweep, self] {
      {
        std::lock_guard<std::mutex> lock(w->mu);
        std::shared_ptr<ArmedSweep> mine = self.lock();
        auto it = std::find(w->sweeps.begin(), w->sweeps.end(), mine);
        if (!mine || it == w->sweeps.end()) return;  // stopped
        w->sweeps.erase(it);
      }
      if (session.Current()) enqueueSweep(session, sweep);
    });
    w->sweeps.push_back(std::move(armed));
  }
  QLOG("stale doc-meta sweep: %d document(s) scheduled", due);
}

void SweepStaleDocMeta(const VaultSession& session) { scheduleStaleDocMeta(session, kSweepDelay); }

void SweepStaleDocMeta() { SweepStaleDocMeta(CurrentSession()); }

void SweepStaleDocMeta(const BootJob& job) { SweepStaleDocMeta(job.session); }

void stopDocMetaWork(const VaultSession& session) {
  if (DocMetaWork* w = DocMetaWorkOf(session)) StopDocMetaWorkOf(*w);
}

// --- Hourly tick -------------------------------------------------------------------

milliseconds nextDocMetaTickDelay(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  auto hour_start = std::chrono::floor<std::chrono::hours>(since_epoch);
  return std::chrono::ceil<milliseconds>(hour_start + std::chrono::hours(1) - since_epoch);
}

void hourlyDocMetaTick(const VaultSession& session) {
  size_t dirtied = 0;
  if (DocMetaWork* w = DocMetaWorkOf(session)) {
    std::lock_guard<std::mutex> lock(w->mu);
    dirtied = w->dirty.size();
    w->dirty.clear();
  }
  if (dirtied > 0) {
    QLOG("doc-meta hourly: %d document(s) dirtied this hour", dirtied);
  } else {
    QLOG("doc-meta hourly: tick, no documents dirtied this hour");
  }
  scheduleStaleDocMeta(session, kTickDelay);
}

namespace {

void armHourlyTick() {
  const auto now = Deps().now();
  BackgroundExecutor().PostAt(now + nextDocMetaTickDelay(now), [] {
    hourlyDocMetaTick(CurrentSession());
    armHourlyTick();
  });
}

}  // namespace

void StartDocMetaHourly() {
  static std::once_flag once;
  std::call_once(once, [] {
    const milliseconds delay = nextDocMetaTickDelay(Deps().now());
    QLOG("doc-meta hourly: scheduler started, first tick in %s",
         FormatDuration(std::chrono::round<std::chrono::seconds>(delay)));
    armHourlyTick();
  });
}

}  // namespace qel
