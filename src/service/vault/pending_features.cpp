// Placeholders for the calls into features not built yet: rewriting image
// addresses in stored chat messages and the image captions. Each does
// nothing (or answers "not configured") for now; its body moves to the
// feature's own file when that feature lands, and this file goes away with
// the last of them.
#include "service/ai/caption.h"
#include "service/documents/migrate_images.h"

namespace qel {

// The captions: not built yet.
CaptionedText InlineImageCaptions(const Context&, const VaultSession&, std::string_view markdown) {
  return {std::string(markdown), 0};
}

Result<int> RewriteImageRefs(const VaultSession&, const ImageAddressMap&) { return 0; }

}  // namespace qel
