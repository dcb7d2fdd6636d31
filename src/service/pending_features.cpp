// Placeholders for the calls that the document save and index make into
// features not built yet: outgoing links and their reconnection, the recent
// list, the version history and the metadata worker. Each does nothing for
// now; its body moves to the feature's own file (service/doclink.cpp,
// recent.cpp, version.cpp, docmeta.cpp) when that feature lands, and this
// file goes away with the last of them.
#include "service/docmeta.h"

namespace qel {

void MarkDocMetaDirty(const VaultSession&, uint64_t) {}

}  // namespace qel
