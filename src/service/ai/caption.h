// Image captions: what the vision model sees in a document's pictures.
//
// Declared here for the metadata worker; the body of InlineImageCaptions is
// in service/vault/pending_features.cpp (image recognition off) until the
// captions land. imageURLFromRef is also what the Markdown importer reads
// reference targets with.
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

// The address part of a Markdown image or link target (what stands between
// the parentheses): trimmed of white space; when it begins with "<" and
// holds a ">", the text between the "<" and the first ">"; otherwise the
// text up to the first blank or tab, so that a title after the address is
// dropped (all of it when there is none).
std::string_view imageURLFromRef(std::string_view target);

}  // namespace qel

#endif  // QEL_SERVICE_AI_CAPTION_H_
