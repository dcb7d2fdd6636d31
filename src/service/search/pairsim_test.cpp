/*
 * Runs BestPairs and a brute-force reference over the same random vectors and expects the same
 * pairs in the same order, with scores within 1e-5.
 */
#include "service/search/pairsim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "service/search/vectorcache.h"

namespace qel {
namespace {

// BestPairs against a plain double loop over the same vectors: vectors of
// two dimensions mixed, an empty one and a zero one among them.
TEST(PairSimTest, BestPairsKeepsTheTopPairsThatTouchTheLeadingVectors) {
  // The fixed seed gives each run the same vectors, so a failure can be repeated.
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 1);
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 90; ++i) {
    std::vector<float> v(i % 7 == 3 ? 5 : 33);
    for (float& x : v) x = n(rng);
    vs.push_back(v);
  }
  vs[10].clear();
  vs[20].assign(33, 0);
  VectorViews views(vs.begin(), vs.end());
  // Zero must give no pairs and vs.size() admits every pair; at 17, index 16 may be the lower
  // member of a pair but 17 may not.
  for (size_t leading : {size_t{0}, size_t{1}, size_t{17}, size_t{40}, vs.size()}) {
    std::vector<SimilarPair> want;
    for (size_t a = 0; a < vs.size(); ++a) {
      for (size_t b = a + 1; b < vs.size(); ++b) {
        if (a >= leading) continue;
        const double c = cosineSim(vs[a], vs[b]);
        if (c >= 0.2) want.push_back({a, b, c});
      }
    }
    // Equal scores have no tie rule here, so the exact index checks below rely on the random
    // scores being distinct.
    std::sort(want.begin(), want.end(), [](const SimilarPair& x, const SimilarPair& y) { return x.score > y.score; });
    if (want.size() > 6) want.resize(6);
    const std::vector<SimilarPair> got = BestPairs(views, 0.2, 6, leading);
    ASSERT_EQ(got.size(), want.size()) << "leading " << leading;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].a, want[i].a) << "leading " << leading << " #" << i;
      EXPECT_EQ(got[i].b, want[i].b) << "leading " << leading << " #" << i;
      EXPECT_NEAR(got[i].score, want[i].score, 1e-5);
    }
  }
}

}  // namespace
}  // namespace qel
