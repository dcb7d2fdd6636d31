#include "service/search/reembed.h"

#include <mutex>
#include <optional>

#include "common/executor.h"
#include "common/logger.h"
#include "models/chunk.h"
#include "models/db.h"
#include "service/ai/embedding.h"
#include "service/documents/docmeta.h"
#include "service/search/reembed_test_util.h"

namespace qel {

namespace {

// The vault generation the last re-embedding was started for (none once
// it finished),
// and the sweep tests put in place. Guarded by the mutex; any thread.
struct ReembedState {
  std::mutex mu;
  std::optional<uint64_t> generation;
  std::function<void(const BootJob&)> sweep;
};

ReembedState& State() {
  static ReembedState* s = new ReembedState();
  return *s;
}

// Documents of the vault, those whose vectors are current and those whose
// embedding failed for their current text (the metadata worker marks them
// in vec_hash with a suffix of the content hash, and retries them later or
// after a configuration change).
Error CountVectors(Database& db, ReembedProgress* p) {
  return db.Query(
      "SELECT COUNT(*), COALESCE(SUM(vec_hash = 'v3:' || content_hash), 0), "
      "COALESCE(SUM(vec_hash != 'v3:' || content_hash AND content_hash != '' AND "
      "substr(vec_hash, -length(content_hash)) = content_hash), 0) FROM documents",
      {}, [&](const DbRow& row) {
        p->Total = row.Int(0);
        p->Done = row.Int(1);
        p->Failed = row.Int(2);
        return Error();
      });
}

}  // namespace

bool StartReembedding() {
  VaultSession session = CurrentSession();
  Error err = session.db ? InvalidateAllVectors(*session.db) : ErrVaultNotOpen();
  if (err) {
    QLOG("[config] invalidating vectors failed: %v", err);
    return false;
  }
  ReembedState& s = State();
  std::function<void(const BootJob&)> sweep;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    sweep = s.sweep;
    if (session.vault) s.generation = session.vault->generation;
  }
  if (!sweep) {
    // The sweep schedules the stale documents for the metadata worker.
    SweepStaleDocMeta(session);
    return true;
  }
  TaskHandle task = BackgroundExecutor().Post([sweep, session] { sweep(BootJob{Context::Background(), session}); });
  return !task.cancelled();
}

ReembedProgress CurrentReembedProgress() {
  ReembedProgress p;
  VaultSession session = CurrentSession();
  if (!session.db || !session.vault) return p;
  ReembedState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (CountVectors(*session.db, &p)) return ReembedProgress{};
  if (s.generation == session.vault->generation) {
    // Nothing embeds while embedding is off: there is no progress to show.
    if (p.Done + p.Failed < p.Total && embeddingEnabled()) {
      p.Active = true;
    } else {
      s.generation.reset();
    }
  }
  return p;
}

void SetReembedSweepForTest(std::function<void(const BootJob&)> sweep) {
  ReembedState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.sweep = std::move(sweep);
}

}  // namespace qel
