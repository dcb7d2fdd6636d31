// The Markdown image references of a document's text, and the excerpt of
// the text that the model is sent for its summary.
#ifndef QEL_SERVICE_DOCUMENTS_DOCMETA_EXCERPT_H_
#define QEL_SERVICE_DOCUMENTS_DOCMETA_EXCERPT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qel {

// The Markdown image references of `s` ("![alt](target)", the alt text
// without "]" and the target without ")"), left to right as a regular
// expression finds them: fn gets the byte range of each and its target.
void forEachImageRef(std::string_view s,
                     const std::function<void(size_t begin, size_t end, std::string_view target)>& fn);
// The text with every Markdown image reference removed.
std::string StripImageRefs(std::string_view s);

// The part of a document's text the model sees when asked for a summary:
// the text without image references when it fits in max_runes code points,
// else an outline (each heading with at most six lines of its section's
// first paragraph, nothing inside code fences), unless the outline is
// shorter than half the limit. Cut to max_runes code points.
std::string buildSummaryExcerpt(std::string_view text, int max_runes);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCMETA_EXCERPT_H_
