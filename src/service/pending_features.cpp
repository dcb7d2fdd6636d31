// Placeholders for the calls that the document index, the trash and the
// image migration make into features not built yet: the metadata worker
// and the conversation store (re-indexing a restored
// conversation, rewriting image addresses in stored chat messages). Each
// does nothing for now; its body moves to the feature's own file
// (service/docmeta.cpp, the conversation store) when that
// feature lands, and this file goes away with the last of them.
#include "service/conversation.h"
#include "service/docmeta.h"
#include "service/migrate_images.h"

namespace qel {

void MarkDocMetaDirty(const VaultSession&, uint64_t) {}
void CancelDocMeta(const VaultSession&, uint64_t) {}

Result<int> RewriteImageRefs(const VaultSession&, const ImageAddressMap&) { return 0; }

Error reconcileOneConversationFile(const VaultSession&, std::string_view) { return Error(); }

}  // namespace qel
