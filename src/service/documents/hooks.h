// The calls the documents wing makes into the wings above it. Each is a
// feature this wing must not name: the chunk index and the synonym map
// (service/search/) and the conversation store (service/assistant/).
//
// Filled once by the command layer at start-up (cmd/wiring.cpp), before any
// vault opens; read by the metadata worker, the index rebuild and the trash.
// A member left empty does nothing (the sync returns an error, so that no
// vector is taken as made).
#ifndef QEL_SERVICE_DOCUMENTS_HOOKS_H_
#define QEL_SERVICE_DOCUMENTS_HOOKS_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

struct VaultSession;

struct DocumentsHooks {
  // Cuts the document's text into chunks, embeds them and stores them
  // (SyncDocChunks, service/search/chunkindex.h): the metadata worker's last
  // call of a job.
  std::function<Error(const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                      std::string_view text, std::string_view content_hash)>
      sync_chunks;
  // Started in the background after a full index rebuild: the synonym map
  // made again from every term (SweepSynonymMap, service/search/synonymmap.h).
  std::function<void(const VaultSession& session)> rebuild_synonyms;
  // A conversation file the trash put back: its rows brought in line with
  // the file (reconcileOneConversationFile, service/assistant/conversation.h).
  std::function<Error(const VaultSession& session, std::string_view uuid)> reindex_conversation;
};

void SetDocumentsHooks(DocumentsHooks hooks);
// A copy of the hooks as installed.
DocumentsHooks DocumentsUpperCalls();

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_HOOKS_H_
