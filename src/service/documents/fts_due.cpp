#include "service/documents/fts_due.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/content_hash.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/caption.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using Steady = std::chrono::steady_clock;

// The flush of one vault, kept by the vault's owner. Who may touch it: the
// functions below. `write_mu` is held by the one flush that writes at a
// time; `mu` guards the members after it and is taken inside write_mu,
// never the other way, and never across a database call.
struct FtsDueState {
  // The vault closes: what is due is written now, while its database is
  // still open, and nothing is armed after.
  void OnVaultClose();

  std::mutex write_mu;
  std::mutex mu;
  // Marks may wait in the table: set by every save (and at first, for what
  // a crash left), cleared by the flush that then lists them.
  bool pending = true;
  int writing = 0;  // flushes holding write_mu
  bool armed = false;
  bool closed = false;
  Steady::time_point first;  // the first and the last save since the flush was armed
  Steady::time_point last;
  // While armed: the session the close writes on.
  std::optional<VaultSession> session;
};

// Writes the full-text row of document `id` from the text its file holds,
// and clears its mark. A row whose file now holds another text (a save on
// its way, an edit outside the app) is indexed again as a whole; a row or
// file that is gone has nothing left to write.
Error WriteDueRow(const VaultSession& session, uint64_t id) {
  Database& db = *session.db;
  Result<Document> row = FindDocByID(db, id);
  if (!row.ok()) return IsError(row.error(), ErrRecordNotFound()) ? ClearFtsDue(db, id) : row.error();
  // Read, hashed and given its captions before the transaction takes the
  // database; the transaction checks that the row still holds this text.
  Result<std::string> text = ReadFile(GetDocFullPath(session, row->RelPath));
  if (!text.ok()) return IsError(text.error(), kErrNotExist) ? ClearFtsDue(db, id) : text.error();
  const std::string hash = HashContent(*text);
  const std::string searched = WithCaptionSearchText(session, *text);
  return db.WithTransaction([&]() -> Error {
    Result<Document> now = FindDocByID(db, id);
    if (!now.ok()) return IsError(now.error(), ErrRecordNotFound()) ? ClearFtsDue(db, id) : now.error();
    if (now->ContentHash == hash) {
      if (Error err = SyncFTS(db, id, now->Title, searched, MergeDocTags(now->ManualTags, now->Tags))) return err;
    } else if (Result<uint64_t> again = EnsureDocIndexed(session, now->RelPath); !again.ok()) {
      if (!IsError(again.error(), kErrNotExist)) return again.error();
    }
    return ClearFtsDue(db, id);
  });
}

// Lists the marks and writes their rows; with `state`, as the one flush of
// its vault. Returns how many were written.
Result<int> Flush(const VaultSession& session, FtsDueState* state) {
  std::unique_lock<std::mutex> write;
  if (state != nullptr) {
    write = std::unique_lock<std::mutex>(state->write_mu);
    std::lock_guard<std::mutex> lock(state->mu);
    ++state->writing;
    state->pending = false;
  }
  Result<int> out = 0;
  if (!session.db) {
    out = ErrVaultNotOpen();
  } else if (Result<std::vector<uint64_t>> ids = ListFtsDue(*session.db); !ids.ok()) {
    out = ids.error();
  } else {
    int written = 0;
    for (uint64_t id : *ids) {
      if (Error err = WriteDueRow(session, id)) {
        QLOG("[index] full-text row of document %d not written (it stays due): %v", id, err);
      } else {
        ++written;
      }
    }
    out = written;
  }
  if (state != nullptr) {
    std::lock_guard<std::mutex> lock(state->mu);
    --state->writing;
  }
  return out;
}

void FlushLogged(const VaultSession& session, FtsDueState* state) {
  if (Result<int> n = Flush(session, state); !n.ok()) QLOG("[index] writing the due full-text rows: %v", n.error());
}

void FtsDueState::OnVaultClose() {
  std::optional<VaultSession> held;
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    armed = false;
    held.swap(session);
  }
  if (held) FlushLogged(*held, this);
}

void ArmAfter(const VaultSession& session, Steady::duration delay);

// The armed flush's timer: a vault still being typed in waits for its pause
// (or for the longest wait to end).
void Tick(const VaultSession& session) {
  FtsDueState* state = StateOf<FtsDueState>(session);
  if (state == nullptr) return;
  Steady::duration wait{};
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->closed || !state->armed) return;
    const Steady::time_point due = std::min(state->last + kFtsDueQuiet, state->first + kFtsDueLongest);
    const Steady::time_point now = Steady::now();
    if (now < due) {
      wait = due - now;
    } else {
      state->armed = false;
      state->session.reset();
    }
  }
  if (wait > Steady::duration::zero()) {
    ArmAfter(session, wait);
    return;
  }
  FlushLogged(session, state);
}

void ArmAfter(const VaultSession& session, Steady::duration delay) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  session.state->PostDelayed(ms, [session] { Tick(session); });
}

}  // namespace

bool DefersFullText(const VaultSession& session) { return session.state != nullptr; }

void NoteFullTextDue(const VaultSession& session) {
  FtsDueState* state = StateOf<FtsDueState>(session);
  if (state == nullptr) return;
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->pending = true;
    state->last = Steady::now();
    if (!state->armed && !state->closed) {
      state->armed = arm = true;
      state->first = state->last;
      state->session = session;
    }
  }
  if (arm) ArmAfter(session, kFtsDueQuiet);
}

void AwaitDueFullText(const VaultSession& session) {
  FtsDueState* state = StateOf<FtsDueState>(session);
  if (state == nullptr || !session.db) return;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->pending && state->writing == 0) return;
  }
  // Behind the flush in progress, if any: it listed its marks before this
  // call, and what was marked after it listed them is still pending.
  std::unique_lock<std::mutex> write(state->write_mu);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->pending) return;
  }
  write.unlock();
  FlushLogged(session, state);
}

Result<int> WriteDueFullText(const VaultSession& session) { return Flush(session, StateOf<FtsDueState>(session)); }

}  // namespace qel
