// The chat tools that propose changes to documents: create_doc stages a
// new document, delete_doc asks for one to be deleted. Neither touches the
// vault: each checks the model's path, turns an approximate one into an
// exact one, and returns an event that the page shows as a card; the user's
// confirmation saves or deletes through the ordinary document routes.
#ifndef QEL_SERVICE_ASSISTANT_DOC_PROPOSALS_H_
#define QEL_SERVICE_ASSISTANT_DOC_PROPOSALS_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/assistant/chat_tools.h"
#include "service/vault/vault_session.h"

namespace qel {

// create_doc and delete_doc.
std::vector<ChatTool> docProposalTools();

ChatToolResult execCreateDoc(const VaultSession& session, std::string_view args);
ChatToolResult execDeleteDoc(const VaultSession& session, std::string_view args);

// The cleaned vault path of a new document under personal/post: a .md
// file name, nothing at that path yet (folders on the way need not exist).
Result<std::string> validateNewDocPath(const VaultSession& session, std::string_view path);

// The vault path of an existing .md file under personal/post. A path that
// names no file resolves to the one document of that exact file name
// elsewhere under personal/post; several such documents, or none, refuse.
Result<std::string> validateExistingDocPath(const VaultSession& session, std::string_view path);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_DOC_PROPOSALS_H_
