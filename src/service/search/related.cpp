/*
 * Finds the documents related to one document, by embeddings first and by shared tags otherwise.
 * RelatedDocs resolves the path to a document; with embedding on, relatedBySemantics compares
 * chunk centroids, and an empty answer from it, whatever the cause, leads on to relatedByTags.
 * Both ways fill SharedTags through sharedTags, so tags compare alike in each. Both also
 * dereference session.db, which RelatedDocs has checked before it calls them.
 */
#include "service/search/related.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/utf8.h"
#include "service/ai/embedding.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/search/vectorcache.h"

namespace qel {

namespace {

constexpr double kMinRelatedScore = 0.3;

std::unordered_set<std::string> LowerSet(const std::vector<std::string>& tags) {
  std::unordered_set<std::string> out;
  for (const std::string& t : tags) out.insert(utf8::ToLower(t));
  return out;
}

}  // namespace

// Only b becomes a set, so a tag repeated in a is repeated in the result.
std::vector<std::string> sharedTags(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::unordered_set<std::string> other = LowerSet(b);
  std::vector<std::string> out;
  for (const std::string& t : a) {
    if (other.count(utf8::ToLower(t))) out.push_back(t);
  }
  return out;
}

Result<std::vector<RelatedDoc>> RelatedDocs(const VaultSession& session, std::string_view path, int limit) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  // A closed vault counts as having nothing related, not as an error.
  if (!session.db) return std::vector<RelatedDoc>{};
  Result<Document> doc = FindDocByPath(*session.db, *rel);
  if (!doc.ok()) return std::vector<RelatedDoc>{};
  if (embeddingEnabled()) {
    std::vector<RelatedDoc> out = relatedBySemantics(session, *doc, limit);
    if (!out.empty()) return out;
  }
  return relatedByTags(session, *doc, limit);
}

std::vector<RelatedDoc> relatedBySemantics(const VaultSession& session, const Document& doc, int limit) {
  Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(session);
  if (!set.ok() || (*set)->rows == 0) return {};
  const std::map<uint64_t, std::vector<float>> centroids = docCentroids(**set);
  // A document without stored vectors has no centroid; the empty list sends RelatedDocs to the tag
  // way.
  auto mine = centroids.find(doc.ID);
  if (mine == centroids.end()) return {};
  std::vector<std::pair<uint64_t, double>> scored;
  for (const auto& [id, centroid] : centroids) {
    if (id == doc.ID) continue;
    const double score = cosineSim(mine->second, centroid);
    if (score >= kMinRelatedScore) scored.emplace_back(id, score);
  }
  // The id as second key makes the order total, so an unstable sort still gives the same list each
  // time.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // The cut comes before the rows are read, so at most limit documents are looked up. A negative
  // limit cuts nothing.
  if (limit >= 0 && scored.size() > static_cast<size_t>(limit)) scored.resize(static_cast<size_t>(limit));
  const std::vector<std::string> tags = mergedTagList(doc);
  std::vector<RelatedDoc> out;
  for (const auto& [id, score] : scored) {
    Result<Document> other = FindDocByID(*session.db, id);
    // A document whose row cannot be read is skipped and not replaced, so the list can end up
    // shorter than limit.
    if (!other.ok()) continue;
    out.push_back(RelatedDoc{other->Title, other->RelPath, sharedTags(tags, mergedTagList(*other)), score});
  }
  return out;
}

Result<std::vector<RelatedDoc>> relatedByTags(const VaultSession& session, const Document& doc, int limit) {
  const std::vector<std::string> tags = mergedTagList(doc);
  if (tags.empty()) return std::vector<RelatedDoc>{};
  Result<std::vector<Document>> docs = ListDocsByDir(*session.db, "");
  if (!docs.ok()) return docs.error();
  std::vector<RelatedDoc> out;
  for (const Document& other : *docs) {
    if (other.ID == doc.ID) continue;
    std::vector<std::string> shared = sharedTags(tags, mergedTagList(other));
    if (!shared.empty()) out.push_back(RelatedDoc{other.Title, other.RelPath, std::move(shared), 0});
  }
  // Stability matters: documents with equally many shared tags stay in the order ListDocsByDir
  // gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const RelatedDoc& a, const RelatedDoc& b) { return a.SharedTags.size() > b.SharedTags.size(); });
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace qel
