// Related documents of one document (by the similarity of the documents'
// chunk centroids, else by shared tags). The tag lists themselves
// (splitTags, mergedTagList) are in service/documents/document.h, the
// vocabulary of the AI tagging (popularTags) in
// service/documents/popular_tags.h, the manual-tag clean-up
// (normalizeManualTags) in service/documents/tagfile.h.
//
// Tags compare without regard to case (Unicode lower case); the first
// written form met is the one kept.
#ifndef QEL_SERVICE_SEARCH_RELATED_H_
#define QEL_SERVICE_SEARCH_RELATED_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/document.h"
#include "service/vault/vault_session.h"

namespace qel {

struct RelatedDoc {
  std::string Title;                    // "title"
  std::string RelPath;                  // "rel_path"
  std::vector<std::string> SharedTags;  // "shared_tags", null when none
  double Score = 0;                     // "score", left out when 0 (tag way)
};

// The related documents of the document at `path` (as sent), at most
// `limit`. Only an unsafe path is an error before the tag way; a path that
// names no indexed document gives an empty list.
Result<std::vector<RelatedDoc>> RelatedDocs(const VaultSession& session, std::string_view path, int limit);

// The other documents whose centroid's cosine with this one's is at least
// 0.3, best first (equal scores by lower id). Read failures give none.
std::vector<RelatedDoc> relatedBySemantics(const VaultSession& session, const Document& doc, int limit);
// The other documents sharing a tag of the merged list, most shared first
// (equal counts newest first), without score.
Result<std::vector<RelatedDoc>> relatedByTags(const VaultSession& session, const Document& doc, int limit);

// The tags of a, in a's order and form, that some tag of b equals.
std::vector<std::string> sharedTags(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_RELATED_H_
