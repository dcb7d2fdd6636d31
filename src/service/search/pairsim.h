// The pairs of similar vectors among many: what the topic graph's
// pairwise steps (topic merging, document bridges, concept links) share.
// The vectors are copied into contiguous rows, one block per dimension,
// their norms taken once, and the pairs compared on several threads.
//
// Vectors of different lengths, empty vectors and vectors of zero length
// have cosine 0 (as cosineSim gives it), so with a threshold above 0 they
// pair with none.
#ifndef QEL_SERVICE_SEARCH_PAIRSIM_H_
#define QEL_SERVICE_SEARCH_PAIRSIM_H_

#include <cstddef>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace qel {

// The vectors compared: views of the caller's, which must outlive the call.
using VectorViews = std::vector<std::span<const float>>;

struct SimilarPair {
  size_t a = 0;  // a < b: positions in the list given
  size_t b = 0;
  double score = 0;  // the cosine
};

// Every pair whose cosine is at least `threshold` (> 0), in ascending order
// of (a, b).
std::vector<SimilarPair> similarPairs(const VectorViews& vectors, double threshold);

// The `keep` pairs of highest cosine, at least `threshold` (> 0), among
// the pairs in which one of the first `leading` vectors takes part: higher
// cosine first, then lower positions.
std::vector<SimilarPair> BestPairs(const VectorViews& vectors, double threshold, size_t keep, size_t leading);

// Each vector keeps its `keep` best partners among the pairs of cosine
// `threshold` (> 0) or more: higher cosine first, then lower position. The
// pairs kept by either side, as (smaller, larger) positions.
std::set<std::pair<size_t, size_t>> closestPairs(const VectorViews& vectors, double threshold, size_t keep);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_PAIRSIM_H_
