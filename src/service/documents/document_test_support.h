// For tests of the documents: a document's row by its path, and a save as
// the editor makes it, each checked as it goes.
#ifndef QEL_SERVICE_DOCUMENTS_DOCUMENT_TEST_SUPPORT_H_
#define QEL_SERVICE_DOCUMENTS_DOCUMENT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>

#include "models/db.h"
#include "models/document.h"
#include "service/documents/document.h"
#include "service/vault/vault_session.h"

namespace qel {

// The row of the document at `rel`; an empty one, and a failed
// expectation, when there is none.
inline Document DocRow(Database& db, const std::string& rel) {
  Result<Document> d = FindDocByPath(db, rel);
  EXPECT_TRUE(d.ok()) << rel << ": " << d.error().message();
  return d.value_or(Document{});
}

// Saves `text` at `rel` (the save expected to succeed) and returns the
// document's row after it.
inline Document SavedDoc(const VaultSession& session, const std::string& rel, const std::string& text) {
  EXPECT_TRUE(SaveDoc(session, rel, text).ok()) << rel;
  return DocRow(*session.db, rel);
}

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCUMENT_TEST_SUPPORT_H_
