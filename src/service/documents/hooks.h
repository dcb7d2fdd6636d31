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

// Who fills each member: WireServices() in cmd/wiring.cpp, with the
// function named beside it. Why each call goes up: the features answering
// it sit in wings above this one, which include this wing's headers (the
// chunk index reads the documents it embeds through them), so this wing
// naming them would make a circle.
struct DocumentsHooks {
  // Cuts the document's text into chunks, embeds them and stores them.
  // Filled with SyncDocChunks (service/search/chunkindex.h); called by the
  // metadata worker as its job's last step (docmeta.cpp), after a save.
  std::function<Error(const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                      std::string_view text, std::string_view content_hash)>
      sync_chunks;
  // Started in the background after a full index rebuild: the synonym map
  // made again from every term. Filled with a call of SweepSynonymMap
  // (service/search/synonymmap.h) that forces a rebuild; called by the
  // rebuild (reconcile.cpp), which owns the moment the terms are new.
  std::function<void(const VaultSession& session)> rebuild_synonyms;
  // A conversation file the trash put back: its rows brought in line with
  // the file. Filled with reconcileOneConversationFile
  // (service/assistant/conversation.h); called by the restore
  // (trash.cpp), which moves any item's file back but leaves a
  // conversation's rows to its store.
  std::function<Error(const VaultSession& session, std::string_view uuid)> reindex_conversation;
};

void SetDocumentsHooks(DocumentsHooks hooks);
// A copy of the hooks as installed.
DocumentsHooks DocumentsUpperCalls();

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_HOOKS_H_
