/*
 * Starts the renewal of all document vectors in the background and reports how far it has come.
 * StartReembedding invalidates the vectors, notes the vault generation and posts the sweep.
 * Progress is not passed on by the task: CurrentReembedProgress counts the stale rows in the
 * database at each call, and clears the generation once none is left.
 */
#include "service/reembed.h"

#include <mutex>
#include <optional>

#include "common/executor.h"
#include "common/logger.h"
#include "models/chunk.h"
#include "models/db.h"
#include "service/boot_steps.h"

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

// Documents of the vault and those whose vectors are stale.
Error CountStale(Database& db, int64_t* total, int64_t* stale) {
  // IS NOT also counts a row without a vec_hash as stale, where a plain comparison would give
  // NULL. SUM over no rows is NULL, hence the COALESCE to 0.
  return db.Query("SELECT COUNT(*), COALESCE(SUM(vec_hash IS NOT ('v3:' || content_hash)), 0) FROM documents", {},
                  [&](const DbRow& row) {
                    *total = row.Int(0);
                    *stale = row.Int(1);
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
    // Copied under the lock so that the sweep itself can run without holding it.
    sweep = s.sweep ? s.sweep : SweepStaleDocMeta;
    if (session.vault) s.generation = session.vault->generation;
  }
  TaskHandle task = BackgroundExecutor().Post([sweep, session] { sweep(BootJob{Context::Background(), session}); });
  if (task.cancelled()) {
    QLOG("[config] re-embedding not started: the background executor is shut down");
    return false;
  }
  return true;
}

ReembedProgress CurrentReembedProgress() {
  ReembedProgress p;
  VaultSession session = CurrentSession();
  if (!session.db || !session.vault) return p;
  ReembedState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  int64_t stale = 0;
  if (CountStale(*session.db, &p.Total, &stale)) return p;
  // With 10 documents and 3 stale ones, Done is 7.
  p.Done = p.Total - stale;
  // A renewal started for another vault must not show as active for this one.
  if (s.generation == session.vault->generation) {
    if (stale > 0) {
      p.Active = true;
    } else {
      // Forgotten once finished, so a document that goes stale later does not look like a running
      // renewal.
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
