// Placeholders for the calls that the document index, the trash and the
// image migration make into features not built yet: the metadata worker,
// the tag sidecars and the conversation store (re-indexing a restored
// conversation, rewriting image addresses in stored chat messages). Each
// does nothing for now; its body moves to the feature's own file
// (service/docmeta.cpp, tagfile.cpp, the conversation store) when that
// feature lands, and this file goes away with the last of them.
#include "service/conversation.h"
#include "service/docmeta.h"
#include "service/migrate_images.h"
#include "service/tagfile.h"

namespace qel {

void MarkDocMetaDirty(const VaultSession&, uint64_t) {}

Result<int> RewriteImageRefs(const VaultSession&, const ImageAddressMap&) { return 0; }
Error writeDocTagsSidecar(const VaultSession&, std::string_view, const std::vector<std::string>&) {
  return Error();
}

Error reconcileOneConversationFile(const VaultSession&, std::string_view) { return Error(); }

}  // namespace qel
