// Placeholders for the calls into features not built yet: the metadata
// worker, the conversation store (re-indexing a restored conversation,
// rewriting image addresses in stored chat messages), the AI text tasks, the
// chunk index and the image captions. Each does nothing (or answers "not
// configured") for now; its body moves to the feature's own file when that
// feature lands, and this file goes away with the last of them.
#include "service/aitext.h"
#include "service/caption.h"
#include "service/chunkindex.h"
#include "service/conversation.h"
#include "service/llm.h"
#include "service/migrate_images.h"

namespace qel {

// AI text tasks, the chunk index and the captions: not configured yet.
Result<SummaryAndTags> GenerateSummaryAndTags(const Context&, const VaultSession&, std::string_view,
                                              std::string_view) {
  return ErrAINotConfigured();
}
Error SyncDocChunks(const Context&, const VaultSession&, uint64_t, std::string_view, std::string_view,
                    std::string_view) {
  return ErrEmbeddingNotConfigured();
}
bool embeddingEnabled() { return false; }
Result<std::vector<std::vector<float>>> EmbedTexts(const Context&, const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  return ErrEmbeddingNotConfigured();
}
Result<std::vector<SearchResult>> SemanticSearch(const Context&, const VaultSession&, std::string_view, int) {
  return std::vector<SearchResult>{};
}
CaptionedText InlineImageCaptions(const Context&, const VaultSession&, std::string_view markdown) {
  return {std::string(markdown), 0};
}

Result<int> RewriteImageRefs(const VaultSession&, const ImageAddressMap&) { return 0; }

Error reconcileOneConversationFile(const VaultSession&, std::string_view) { return Error(); }

}  // namespace qel
