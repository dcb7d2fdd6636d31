// Placeholders for the calls into features not built yet: the long-term
// memory. It offers nothing for now; its body moves to the feature's own
// file when that feature lands, and this file goes away with it.
#include "service/assistant/memory.h"

namespace qel {

// The memory: not built yet, so no block.
std::string buildMemoryBlock(const VaultSession&) { return ""; }

}  // namespace qel
