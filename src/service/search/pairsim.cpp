#include "service/search/pairsim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/executor.h"
#include "service/search/vectorcache.h"

namespace qel {

namespace {

// Rows compared against every later row in one task: their floats stay in
// the processor's cache while the later rows stream past.
constexpr size_t kPairRowsPerTask = 16;

// The dot product of two rows for the pair scans: products summed in
// sixteen float lanes (so that the processor's vector units take twice as
// many at once as in double), the lanes in double. Within a few millionths
// of the double sum for vectors of unit scale and a thousand dimensions,
// which no threshold of the graph resolves.
__attribute__((target_clones("avx512f", "avx2", "default"))) double PairRowDot(const float* a, const float* b,
                                                                             size_t n) {
  constexpr size_t kLanes = 16;
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
  }
  double sum = 0;
  for (size_t j = 0; j < kLanes; ++j) sum += acc[j];
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

// The vectors of one dimension, row after row, with their norms.
struct PairBlock {
  size_t dim = 0;
  std::vector<size_t> index;  // per row: its position in the caller's list
  std::vector<float> data;
  std::vector<double> norms;
};

// Calls found(slot, a, b, cosine) for every pair at or above the
// threshold in which one of the first `leading` vectors takes part, on
// several threads; `slot` (below VectorThreads()) is held by one task at a
// time, so what found writes per slot needs no lock.
using PairFoundFn = std::function<void(size_t slot, size_t a, size_t b, double score)>;

void ScanSimilarPairs(const VectorViews& vectors, double threshold, const PairFoundFn& found,
                      size_t leading = SIZE_MAX) {
  std::map<size_t, size_t> rows_of;  // dimension -> rows, to size each block once
  for (const auto& v : vectors) ++rows_of[v.size()];
  std::map<size_t, PairBlock> blocks;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const std::span<const float> v = vectors[i];
    if (v.empty()) continue;
    const double norm = std::sqrt(dotFloats(v.data(), v.data(), v.size()));
    if (norm == 0) continue;
    PairBlock& b = blocks[v.size()];
    if (b.dim == 0) {
      b.dim = v.size();
      b.data.reserve(rows_of[v.size()] * v.size());
    }
    b.index.push_back(i);
    b.data.insert(b.data.end(), v.begin(), v.end());
    b.norms.push_back(norm);
  }
  std::mutex slots_mu;
  std::vector<size_t> free_slots;
  for (size_t s = VectorThreads(); s > 0; --s) free_slots.push_back(s - 1);
  for (const auto& entry : blocks) {
    const PairBlock& b = entry.second;
    const size_t rows = b.index.size();
    // A block keeps the order of the list, so its leading vectors come
    // first: a pair takes part when its first row is one of them.
    const size_t lead = static_cast<size_t>(
        std::lower_bound(b.index.begin(), b.index.end(), leading) - b.index.begin());
    const size_t tasks = (lead + kPairRowsPerTask - 1) / kPairRowsPerTask;
    ParallelFor(tasks, VectorThreads(), [&](size_t t) {
      size_t slot = 0;
      {
        std::lock_guard<std::mutex> lock(slots_mu);
        slot = free_slots.back();
        free_slots.pop_back();
      }
      const size_t from = t * kPairRowsPerTask;
      const size_t to = std::min(lead, from + kPairRowsPerTask);
      for (size_t j = from + 1; j < rows; ++j) {
        const float* rj = b.data.data() + j * b.dim;
        for (size_t i = from; i < std::min(to, j); ++i) {
          const double cos = PairRowDot(b.data.data() + i * b.dim, rj, b.dim) / (b.norms[i] * b.norms[j]);
          if (cos >= threshold) found(slot, b.index[i], b.index[j], cos);
        }
      }
      std::lock_guard<std::mutex> lock(slots_mu);
      free_slots.push_back(slot);
    });
  }
}

// The best partners of one vector, best first.
using Partners = std::vector<std::pair<double, size_t>>;

// Whether partner x ranks before y: higher cosine, then lower position.
bool RanksBefore(const std::pair<double, size_t>& x, const std::pair<double, size_t>& y) {
  return x.first != y.first ? x.first > y.first : x.second < y.second;
}

void OfferPartner(Partners& best, size_t keep, std::pair<double, size_t> p) {
  if (best.size() == keep && !RanksBefore(p, best.back())) return;
  best.insert(std::upper_bound(best.begin(), best.end(), p, RanksBefore), p);
  if (best.size() > keep) best.pop_back();
}

// Whether pair x ranks before y: higher cosine, then lower positions.
bool PairRanksBefore(const SimilarPair& x, const SimilarPair& y) {
  if (x.score != y.score) return x.score > y.score;
  return x.a != y.a ? x.a < y.a : x.b < y.b;
}

void OfferPair(std::vector<SimilarPair>& best, size_t keep, const SimilarPair& p) {
  if (best.size() == keep && !PairRanksBefore(p, best.back())) return;
  best.insert(std::upper_bound(best.begin(), best.end(), p, PairRanksBefore), p);
  if (best.size() > keep) best.pop_back();
}

}  // namespace

std::vector<SimilarPair> BestPairs(const VectorViews& vectors, double threshold, size_t keep, size_t leading) {
  std::vector<SimilarPair> out;
  if (keep == 0) return out;
  std::vector<std::vector<SimilarPair>> per_slot(VectorThreads());
  ScanSimilarPairs(
      vectors, threshold,
      [&](size_t slot, size_t a, size_t b, double score) { OfferPair(per_slot[slot], keep, {a, b, score}); },
      leading);
  for (const auto& found : per_slot) {
    for (const SimilarPair& p : found) OfferPair(out, keep, p);
  }
  return out;
}

std::vector<SimilarPair> similarPairs(const VectorViews& vectors, double threshold) {
  std::vector<std::vector<SimilarPair>> per_slot(VectorThreads());
  ScanSimilarPairs(vectors, threshold,
                   [&](size_t slot, size_t a, size_t b, double score) { per_slot[slot].push_back({a, b, score}); });
  std::vector<SimilarPair> out;
  for (auto& found : per_slot) out.insert(out.end(), found.begin(), found.end());
  std::sort(out.begin(), out.end(),
            [](const SimilarPair& x, const SimilarPair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  return out;
}

std::set<std::pair<size_t, size_t>> closestPairs(const VectorViews& vectors, double threshold, size_t keep) {
  std::set<std::pair<size_t, size_t>> out;
  if (keep == 0) return out;
  // Each slot keeps the best partners it met; a pair is met once, by one slot.
  std::vector<std::vector<Partners>> per_slot(VectorThreads());
  ScanSimilarPairs(vectors, threshold, [&](size_t slot, size_t a, size_t b, double score) {
    std::vector<Partners>& best = per_slot[slot];
    if (best.empty()) best.resize(vectors.size());
    OfferPartner(best[a], keep, {score, b});
    OfferPartner(best[b], keep, {score, a});
  });
  for (size_t i = 0; i < vectors.size(); ++i) {
    Partners best;
    for (const auto& slot : per_slot) {
      if (slot.empty()) continue;
      for (const auto& p : slot[i]) OfferPartner(best, keep, p);
    }
    for (const auto& [score, other] : best) out.emplace(std::min(i, other), std::max(i, other));
  }
  return out;
}

}  // namespace qel
