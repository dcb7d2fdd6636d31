// Image captions: what the vision model sees in a document's pictures.
//
// Declared here for the metadata worker; the body is in
// service/pending_features.cpp (image recognition off) until the captions land.
#ifndef QEL_SERVICE_AI_CAPTION_H_
#define QEL_SERVICE_AI_CAPTION_H_

#include <string>
#include <string_view>

#include "common/context.h"

namespace qel {

struct VaultSession;

struct CaptionedText {
  std::string text;
  int count = 0;  // images replaced by their caption
};

// Replaces each Markdown image of `markdown` by its caption (or removes it
// when none can be had). Never fails; sets no time limit of its own.
CaptionedText InlineImageCaptions(const Context& ctx, const VaultSession& session, std::string_view markdown);

}  // namespace qel

#endif  // QEL_SERVICE_AI_CAPTION_H_
