// The full-text rows of saved documents, written after the save's reply.
//
// Rewriting a document's rows in both full-text indexes (the word index and
// the substring index) costs most of a save, and a person typing saves the
// same document every second or so. So a save (SaveDocRevision) writes the
// document's row and links as ever but only marks its full-text row due
// (table doc_fts_due), in the same transaction. The rows due are written by
// one background flush per vault once its saves pause (kFtsDueQuiet after
// the last one, kFtsDueLongest after the first at most), each from the text
// its file holds then: a burst of saves of one document writes its
// full-text row once.
//
// Nothing reads the full-text tables before what is due is written: every
// reader calls AwaitDueFullText first, which writes what is due itself when
// anything may be (a search right after a save finds the saved words, and
// not the replaced ones). The vault close writes what is due too; a crash
// before that leaves the marks in the database, and the next open writes
// them (its reconciliation calls WriteDueFullText, and so does the first
// reader). A session without an owner of its state (made by hand) defers
// nothing: its saves write their full-text rows at once.
#ifndef QEL_SERVICE_DOCUMENTS_FTS_DUE_H_
#define QEL_SERVICE_DOCUMENTS_FTS_DUE_H_

#include <chrono>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

inline constexpr std::chrono::milliseconds kFtsDueQuiet{2000};
inline constexpr std::chrono::milliseconds kFtsDueLongest{10000};

// Whether a save on `session` leaves its full-text row to the flush.
bool DefersFullText(const VaultSession& session);

// Called after a transaction that marked full-text rows due has committed:
// readers now write them first, and the background flush is armed.
void NoteFullTextDue(const VaultSession& session);

// Writes every full-text row due on the session's vault when some may be,
// and waits for a flush in progress: once it returns, the full-text tables
// hold the text of every save that returned before it was called. Cheap
// when nothing is due (a lock and a flag). Failures are logged; the marks
// of rows not written stay for the next flush.
void AwaitDueFullText(const VaultSession& session);

// Writes every full-text row marked due in the database, whatever the
// flags say (the open's reconciliation, after a crash). Returns how many.
Result<int> WriteDueFullText(const VaultSession& session);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_FTS_DUE_H_
