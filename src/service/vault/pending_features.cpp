// Placeholders for the calls into features not built yet: the long-term
// memory and the conversation metadata work. Each does
// nothing (or offers nothing) for now; its body moves to the feature's own
// file when that feature lands, and this file goes away with the last of
// them.
#include "service/assistant/conv_meta.h"
#include "service/assistant/memory.h"

namespace qel {

// The memory: not built yet, so no block.
std::string buildMemoryBlock(const VaultSession&) { return ""; }

// The conversation metadata work: not built yet.
void ScheduleConvMeta(const VaultSession&, uint64_t) {}
void CancelConvMeta(const VaultSession&, uint64_t) {}

}  // namespace qel
