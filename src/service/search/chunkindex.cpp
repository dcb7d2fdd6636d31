#include "service/search/chunkindex.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "common/executor.h"
#include "common/logger.h"
#include "models/aiconfig.h"
#include "models/db.h"
#include "models/document.h"
#include "service/ai/aiclient.h"
#include "service/ai/embedding.h"
#include "service/documents/docpath.h"
#include "service/search/chunker.h"
#include "service/search/vectorcache.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr double kMinSemanticScore = 0.3;
constexpr size_t kSnippetChars = 120;
constexpr auto kQueryEmbedLimit = std::chrono::seconds(10);
constexpr char kVecHashPrefix[] = "v3:";

// The line above a chunk's text in its embedding text.
std::string HeadingLine(std::string_view title, std::string_view path) {
  if (path.empty()) return std::string(title);
  if (path == title || (path.starts_with(title) && path.substr(title.size()).starts_with(kHeadingPathSep))) {
    return std::string(path);
  }
  return std::string(title) + kHeadingPathSep + std::string(path);
}

// The dot product of an 8-bit row with a 16-bit query, exact in 32 bits
// for the query scales QueryCopy picks.
__attribute__((target_clones("avx2", "default"))) int32_t DotQuant(const int8_t* a, const int16_t* q, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<int32_t>(a[i]) * q[i];
  return sum;
}

// The query in 16 bits per component, scaled so that no sum of DotQuant
// can leave 32 bits; false when the dimension is too large for that.
struct QueryCopy {
  std::vector<int16_t> q;
  double scale = 0;
  double rel_err = 0;  // |query - scale * q| / |query|

  bool Make(const std::vector<float>& query, double norm) {
    const double limit = std::min(32767.0, std::floor(2147483647.0 / (127.0 * static_cast<double>(query.size()))));
    if (limit < 1 || norm == 0 || !std::isfinite(norm)) return false;
    double top = 0;
    for (float x : query) top = std::max(top, std::fabs(static_cast<double>(x)));
    if (!std::isfinite(top)) return false;
    scale = top / limit;
    q.resize(query.size());
    double sum = 0;
    for (size_t i = 0; i < query.size(); ++i) {
      const double v = std::clamp(std::nearbyint(query[i] / scale), -limit, limit);
      q[i] = static_cast<int16_t>(v);
      const double d = query[i] - scale * v;
      sum += d * d;
    }
    rel_err = std::sqrt(sum) / norm;
    return true;
  }
};

// The cosine of the query with the rows of every block of the query's
// dimension, into scores[block] (left empty for the other blocks), for
// every row that can still be among the k best documents (k <= 0: all of
// them); a row that cannot gets -1. Rows are scanned in slices on a few
// threads.
//
// First a bound on every cosine from the 8-bit copies: with a' and q' the
// copies, |a.q - a'.q'| <= |a - a'| |q| + |a'| |q - q'|, and |a'| <=
// |a| + |a - a'|. The k-th largest lower bound among the documents' best
// rows is a score that k documents reach for certain; a row whose upper
// bound stays under it, or under the least score kept, cannot change the
// result and is not read in full. Every other row gets its cosine from the
// full floats exactly as a scan of all of them would.
void ScoreBlocks(const VectorSet& set, const std::vector<float>& query, double query_norm, int k,
                 std::vector<std::vector<double>>* scores) {
  constexpr size_t kSliceRows = 2048;
  constexpr size_t kFloatsPerThread = size_t{1} << 22;  // 16 MB of vectors
  constexpr double kRoundingMargin = 1e-9;
  struct slice {
    size_t block, from, to;
  };
  std::vector<slice> slices;
  size_t floats = 0;
  scores->assign(set.blocks.size(), {});
  for (size_t i = 0; i < set.blocks.size(); ++i) {
    const VectorBlock& b = set.blocks[i];
    if (b.dim != query.size()) continue;
    (*scores)[i].assign(b.rows(), -1);
    floats += b.rows() * b.dim;
    for (size_t from = 0; from < b.rows(); from += kSliceRows) {
      slices.push_back({i, from, std::min(b.rows(), from + kSliceRows)});
    }
  }
  const size_t threads = std::min(VectorThreads(), std::max<size_t>(1, floats / kFloatsPerThread));
  const auto exact = [&](const VectorBlock& b, size_t r) {
    return b.norms[r] == 0 ? 0 : dotFloats(b.row(r), query.data(), b.dim) / (b.norms[r] * query_norm);
  };

  QueryCopy qc;
  if (k <= 0 || !qc.Make(query, query_norm)) {
    ParallelFor(slices.size(), threads, [&](size_t s) {
      const slice& sl = slices[s];
      for (size_t r = sl.from; r < sl.to; ++r) (*scores)[sl.block][r] = exact(set.blocks[sl.block], r);
    });
    return;
  }
  // The bounds, into two arrays per block.
  std::vector<std::vector<double>> lower(set.blocks.size()), upper(set.blocks.size());
  for (size_t i = 0; i < set.blocks.size(); ++i) {
    lower[i].resize((*scores)[i].size());
    upper[i].resize((*scores)[i].size());
  }
  ParallelFor(slices.size(), threads, [&](size_t s) {
    const slice& sl = slices[s];
    const VectorBlock& b = set.blocks[sl.block];
    for (size_t r = sl.from; r < sl.to; ++r) {
      if (b.norms[r] == 0) {
        lower[sl.block][r] = upper[sl.block][r] = 0;
        continue;
      }
      if (!std::isfinite(b.qerr[r]) || !std::isfinite(b.norms[r])) {
        lower[sl.block][r] = -std::numeric_limits<double>::infinity();
        upper[sl.block][r] = std::numeric_limits<double>::infinity();
        continue;
      }
      const double denom = b.norms[r] * query_norm;
      const double approx =
          static_cast<double>(DotQuant(b.qrow(r), qc.q.data(), b.dim)) * b.qscale[r] * qc.scale / denom;
      const double bound = b.qerr[r] + (1 + b.qerr[r]) * qc.rel_err + kRoundingMargin;
      lower[sl.block][r] = approx - bound;
      upper[sl.block][r] = approx + bound;
    }
  });
  // The least score a row must be able to reach.
  std::unordered_map<uint64_t, double> doc_lower;  // per document its best lower bound
  for (size_t i = 0; i < set.blocks.size(); ++i) {
    const VectorBlock& b = set.blocks[i];
    double* run = nullptr;  // the entry of the run of rows of one document
    for (size_t r = 0; r < lower[i].size(); ++r) {
      if (run == nullptr || b.doc_ids[r] != b.doc_ids[r - 1]) {
        run = &doc_lower.try_emplace(b.doc_ids[r], lower[i][r]).first->second;
      }
      *run = std::max(*run, lower[i][r]);
    }
  }
  double floor = kMinSemanticScore;
  if (doc_lower.size() >= static_cast<size_t>(k)) {
    std::vector<double> lows;
    lows.reserve(doc_lower.size());
    for (const auto& [doc, low] : doc_lower) lows.push_back(low);
    std::nth_element(lows.begin(), lows.begin() + (k - 1), lows.end(), std::greater<>());
    floor = std::max(floor, lows[static_cast<size_t>(k - 1)]);
  }
  ParallelFor(slices.size(), threads, [&](size_t s) {
    const slice& sl = slices[s];
    const VectorBlock& b = set.blocks[sl.block];
    for (size_t r = sl.from; r < sl.to; ++r) {
      if (upper[sl.block][r] >= floor) (*scores)[sl.block][r] = exact(b, r);
    }
  });
}

struct hit {
  double score = 0;
  uint64_t chunk_id = 0;
};

}  // namespace

// --- one document's chunks ---------------------------------------------------------

Error SyncDocChunks(const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                    std::string_view text, std::string_view content_hash) {
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  const std::vector<chunkPiece> pieces = chunkDocument(text);
  Result<std::vector<DocChunk>> stored = ListChunksByDoc(db, doc_id);
  if (!stored.ok()) return stored.error();
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok()) return cfg.error();
  const std::string identity = cfg->EmbedIdentity();
  std::unordered_map<std::string, std::string> reuse;  // chunk hash -> stored vector
  for (DocChunk& row : *stored) {
    if (row.Model.empty() || row.Model == identity) reuse[row.ChunkHash] = std::move(row.Vector);
  }

  std::vector<DocChunk> rows(pieces.size());
  std::vector<size_t> missing;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string embed_text = HeadingLine(title, pieces[i].Heading) + "\n\n" + pieces[i].Text;
    rows[i].ChunkHash = HashContent(embed_text);
    rows[i].Model = identity;
    rows[i].Text = pieces[i].Text;
    auto it = reuse.find(rows[i].ChunkHash);
    if (it != reuse.end()) {
      rows[i].Vector = it->second;
    } else {
      missing.push_back(i);
      inputs.push_back(std::move(embed_text));
    }
  }
  if (!inputs.empty()) {
    Result<std::vector<std::vector<float>>> vectors = EmbedTexts(ctx, inputs);
    if (!vectors.ok()) return vectors.error();
    for (size_t j = 0; j < missing.size(); ++j) rows[missing[j]].Vector = EncodeVector((*vectors)[j]);
  }
  if (Error err = ReplaceDocChunks(db, doc_id, rows)) return err;
  if (!inputs.empty()) {
    QLOG("doc chunks synced (doc %d): %d chunk(s), %d embedded", doc_id, rows.size(), inputs.size());
  }
  return UpdateDocVecHash(db, doc_id, std::string(kVecHashPrefix) + std::string(content_hash));
}

// --- semantic search -----------------------------------------------------------------

Result<std::vector<SearchResult>> SemanticSearch(const Context& ctx, const VaultSession& session,
                                                 std::string_view query, int k) {
  if (!embeddingEnabled()) return std::vector<SearchResult>{};
  auto [embed_ctx, cancel] = Context::WithTimeout(ctx, kQueryEmbedLimit);
  Result<std::vector<std::vector<float>>> embedded = EmbedTexts(embed_ctx, {std::string(query)});
  cancel();
  if (!embedded.ok()) return embedded.error();
  const std::vector<float>& q = embedded->front();
  Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(session);
  if (!set.ok()) return set.error();

  const double qnorm = std::sqrt(dotFloats(q.data(), q.data(), q.size()));
  // Per document its best row; a later row replaces the kept one only
  // with a strictly higher score. A document's rows are mostly adjacent,
  // so its entry is looked up once per run of them.
  std::unordered_map<uint64_t, hit> best;
  if (qnorm > 0) {
    std::vector<std::vector<double>> scores;
    ScoreBlocks(**set, q, qnorm, k, &scores);
    for (size_t i = 0; i < scores.size(); ++i) {
      const VectorBlock& b = (*set)->blocks[i];
      uint64_t run_doc = 0;
      hit* run = nullptr;
      for (size_t r = 0; r < scores[i].size(); ++r) {
        const double score = scores[i][r];
        if (score < kMinSemanticScore) continue;
        if (run == nullptr || b.doc_ids[r] != run_doc) {
          auto [it, fresh] = best.try_emplace(b.doc_ids[r], hit{score, b.chunk_ids[r]});
          run_doc = b.doc_ids[r];
          run = &it->second;
          if (fresh) continue;
        }
        if (score > run->score) *run = hit{score, b.chunk_ids[r]};
      }
    }
  }
  // The k best, equal scores by smaller document id.
  std::vector<std::pair<uint64_t, hit>> ranked(best.begin(), best.end());
  const auto better = [](const auto& a, const auto& b) {
    return a.second.score != b.second.score ? a.second.score > b.second.score : a.first < b.first;
  };
  const size_t keep = k >= 0 ? std::min(ranked.size(), static_cast<size_t>(k)) : ranked.size();
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(), better);
  ranked.resize(keep);

  std::vector<SearchResult> out;
  for (const auto& [doc_id, h] : ranked) {
    Result<Document> doc = FindDocByID(*session.db, doc_id);
    if (!doc.ok()) continue;
    Result<std::string> text = GetChunkText(*session.db, h.chunk_id);
    out.push_back(SearchResult{doc->ID, doc->Title, doc->RelPath, doc->Category,
                               text.ok() ? snippetOf(*text, kSnippetChars) : std::string()});
  }
  return out;
}

}  // namespace qel
