// The knobs that order keyword and hybrid search results, in one place.
//
// A match in a document's title weighs three times one in its body, and one
// in its tags twice: the full-text ranking (bm25 over documents_fts, see
// SearchFTS in models/document.h) and the weighted scan that stands in for
// it when the index finds nothing (SearchFTSScan) use the same weights. The
// hybrid search (service/search/search.cpp) then fuses the keyword list
// with the semantic one by reciprocal rank.
#ifndef QEL_MODELS_SEARCH_RANKING_H_
#define QEL_MODELS_SEARCH_RANKING_H_

namespace qel {

// The weight of a match in each column. bm25 multiplies each column's
// share of a document's score by its weight; the weighted scan adds, per
// term, the weights of the columns that contain it (a term in title and
// body scores 3 + 1).
inline constexpr int kTitleWeight = 3;
inline constexpr int kTagsWeight = 2;
inline constexpr int kContentWeight = 1;

// Reciprocal rank fusion: the result at place p (1 for the first) of the
// keyword or the semantic list scores 1 / (kFusionRankOffset + p), and a
// document on both lists scores the sum. The larger the offset, the less a
// first place outweighs a tenth, and the more being on both lists counts.
inline constexpr double kFusionRankOffset = 60.0;

}  // namespace qel

#endif  // QEL_MODELS_SEARCH_RANKING_H_
