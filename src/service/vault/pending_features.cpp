// Placeholders for the calls into features not built yet: the image
// captions, the chat tools with their registry and the folder snapshot,
// the long-term memory and the conversation metadata work. Each does
// nothing (or offers nothing) for now; its body moves to the feature's own
// file when that feature lands, and this file goes away with the last of
// them.
#include <mutex>

#include "common/format.h"
#include "service/ai/caption.h"
#include "service/assistant/chat_tools.h"
#include "service/assistant/conv_meta.h"
#include "service/assistant/memory.h"

namespace qel {

// The captions: not built yet.
CaptionedText InlineImageCaptions(const Context&, const VaultSession&, std::string_view markdown) {
  return {std::string(markdown), 0};
}

// The memory: not built yet, so no block.
std::string buildMemoryBlock(const VaultSession&) { return ""; }

// The conversation metadata work: not built yet.
void ScheduleConvMeta(const VaultSession&, uint64_t) {}
void CancelConvMeta(const VaultSession&, uint64_t) {}

}  // namespace qel
