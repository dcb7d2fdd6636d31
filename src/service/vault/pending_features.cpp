// Placeholders for the calls into features not built yet: the image
// captions. Each does nothing (or answers "not configured") for now; its
// body moves to the feature's own file when that feature lands, and this
// file goes away with the last of them.
#include "service/ai/caption.h"

namespace qel {

// The captions: not built yet.
CaptionedText InlineImageCaptions(const Context&, const VaultSession&, std::string_view markdown) {
  return {std::string(markdown), 0};
}

}  // namespace qel
