#include "service/search/vectorcache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/executor.h"
#include "common/logger.h"
#include "models/db.h"
#include "service/ai/embedding.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

// Component i of a stored vector.
float FloatAt(std::string_view blob, size_t i) {
  uint32_t u = 0;
  for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(blob[i * 4 + k]);
  return std::bit_cast<float>(u);
}

// The vectors of one vault's chunks as last read, kept by the vault's owner
// (service/vault/vault_state.h) and dropped when the vault closes (a
// search still running on it holds its own reference). `set` is guarded by
// cache_mu (held only to look at or swap the pointer); build_mu is held
// while a set is read from the database, so that a search that comes while
// one is being read (the one started when the vault opened, say) waits for
// it rather than reading again. Lock order: build_mu before cache_mu.
// Replaced whenever ChunkWriteCount moved on.
struct VectorCache {
  void OnVaultClose();

  std::mutex build_mu;
  std::mutex cache_mu;
  std::weak_ptr<Database> db;
  uint64_t writes = 0;
  std::shared_ptr<const VectorSet> set;
};

std::shared_ptr<const VectorSet> CachedFor(VectorCache& cache, const std::shared_ptr<Database>& db) {
  std::lock_guard<std::mutex> lock(cache.cache_mu);
  if (cache.set && cache.db.lock() == db && cache.writes == ChunkWriteCount()) return cache.set;
  return nullptr;
}

void DropVectors(VectorCache& cache) {
  std::lock_guard<std::mutex> lock(cache.cache_mu);
  cache.db.reset();
  cache.writes = 0;
  cache.set.reset();
}

void VectorCache::OnVaultClose() { DropVectors(*this); }

double SquaredNorm(const float* a, size_t n) { return dotFloats(a, a, n); }

// The 8-bit copy of a row: q[i] = row[i] / scale rounded, with scale the
// largest magnitude / 127; *err = |row - scale * q| (in double). How the
// quotient is rounded does not matter, as *err measures the copy made.
// A row with a component that is not a finite number (its norm is not
// either) gets no copy and *err infinite: it is always read in full.
__attribute__((target_clones("avx2", "default"))) void QuantizeRow(const float* row, size_t dim, double norm, int8_t* q,
                                                                   double* scale, double* err) {
  constexpr size_t kLanes = 16;
  if (!std::isfinite(norm)) {
    std::fill(q, q + dim, 0);
    *scale = 0;
    *err = std::numeric_limits<double>::infinity();
    return;
  }
  float lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= dim; i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) lanes[j] = std::max(lanes[j], std::fabs(row[i + j]));
  }
  float top = 0;
  for (float x : lanes) top = std::max(top, x);
  for (; i < dim; ++i) top = std::max(top, std::fabs(row[i]));
  *scale = static_cast<double>(top) / 127.0;
  if (top == 0) {
    std::fill(q, q + dim, 0);
    *err = 0;
    return;
  }
  const float inv = 127.0f / top;
  // |row[i] * inv| exceeds 127 by a rounding at most, which the cut
  // towards zero after adding a half takes back.
  for (i = 0; i < dim; ++i) {
    const float y = row[i] * inv;
    q[i] = static_cast<int8_t>(static_cast<int32_t>(y + std::copysign(0.5f, y)));
  }
  double acc[kLanes] = {};
  const double sc = *scale;
  for (i = 0; i + kLanes <= dim; i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) {
      const double d = static_cast<double>(row[i + j]) - sc * q[i + j];
      acc[j] += d * d;
    }
  }
  double sum = 0;
  for (double x : acc) sum += x;
  for (; i < dim; ++i) {
    const double d = static_cast<double>(row[i]) - sc * q[i];
    sum += d * d;
  }
  *err = std::sqrt(sum);
}

// Decodes stored vectors into blocks, one per dimension met, each with room
// for `capacity_rows` rows (room never written costs no memory). Each row's
// norm is taken while the row is still in the cache.
struct BlockBuilder {
  size_t capacity_rows = 0;
  std::vector<VectorBlock> blocks;
  std::unordered_map<size_t, size_t> block_of;  // dimension -> index in blocks

  // An empty vector is left out.
  Error Add(uint64_t id, uint64_t doc_id, std::string_view blob) {
    const size_t dim = blob.size() / sizeof(float);
    if (dim == 0) return Error();
    auto [it, fresh] = block_of.emplace(dim, blocks.size());
    if (fresh) {
      VectorBlock& b = blocks.emplace_back();
      b.dim = dim;
      b.data = PageBuffer(capacity_rows * dim * sizeof(float));
      b.quant = PageBuffer(capacity_rows * dim);
      if (b.data.as<float>() == nullptr || b.quant.as<int8_t>() == nullptr) {
        return Error::New("no memory for the chunk vectors");
      }
      // Room for every row in the first block (all rows share one
      // dimension unless the embedding model changed).
      if (blocks.size() == 1) {
        for (auto* v : {&b.norms, &b.qscale, &b.qerr}) v->reserve(capacity_rows);
        for (auto* v : {&b.chunk_ids, &b.doc_ids}) v->reserve(capacity_rows);
      }
    }
    VectorBlock& b = blocks[it->second];
    if (b.rows() >= capacity_rows) return Error::New("more chunk vectors than rows counted");
    float* row = b.data.as<float>() + b.rows() * dim;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(row, blob.data(), dim * sizeof(float));
    } else {
      for (size_t i = 0; i < dim; ++i) row[i] = FloatAt(blob, i);
    }
    const double norm = std::sqrt(SquaredNorm(row, dim));
    int8_t* q = b.quant.as<int8_t>() + b.rows() * dim;
    double scale = 0, err = 0;
    QuantizeRow(row, dim, norm, q, &scale, &err);
    b.norms.push_back(norm);
    b.qscale.push_back(scale);
    b.qerr.push_back(!std::isfinite(err) ? err : norm > 0 ? err / norm : 0);
    b.chunk_ids.push_back(id);
    b.doc_ids.push_back(doc_id);
    return Error();
  }
};

void MoveBlocks(BlockBuilder& from, VectorSet& to) {
  for (VectorBlock& b : from.blocks) {
    to.rows += b.rows();
    to.blocks.push_back(std::move(b));
  }
  from.blocks.clear();
  from.block_of.clear();
}

// Reads every stored vector, the ranges of ids on a few threads at once,
// each on a connection of its own. A read that finds the vault closed
// stops.
Result<std::shared_ptr<const VectorSet>> ReadVectors(const VaultSession& session) {
  constexpr size_t kCheckEvery = 1024;  // rows between two looks at the vault
  // A vault that never had a model configured has no vectors: no reader
  // connections (each one a file open and a read of the schema) for them.
  // A row written after this look raises the write count the caller noted
  // before it, so the empty set is not kept past it.
  Result<bool> any = AnyChunkRows(*session.db);
  if (!any.ok()) return any.error();
  if (!*any) return std::shared_ptr<const VectorSet>(std::make_shared<VectorSet>());
  Result<std::unique_ptr<ChunkVectorSnapshot>> snap = ChunkVectorSnapshot::Open(*session.db, VectorThreads());
  if (!snap.ok()) return snap.error();
  ChunkVectorSnapshot& parts = **snap;
  std::vector<BlockBuilder> built(parts.parts());
  std::vector<Error> errs(parts.parts());
  ParallelFor(parts.parts(), parts.parts(), [&](size_t p) {
    Result<size_t> count = parts.CountPart(p);
    if (!count.ok()) {
      errs[p] = count.error();
      return;
    }
    built[p].capacity_rows = *count;
    size_t seen = 0;
    errs[p] = parts.ReadPart(p, [&](uint64_t id, uint64_t doc_id, std::string_view blob) {
      if (++seen % kCheckEvery == 0 && !session.db->IsOpen()) return ErrVaultNotOpen();
      return built[p].Add(id, doc_id, blob);
    });
  });
  for (const Error& err : errs) {
    if (err) return err;
  }
  auto set = std::make_shared<VectorSet>();
  for (BlockBuilder& b : built) MoveBlocks(b, *set);
  return std::shared_ptr<const VectorSet>(std::move(set));
}

}  // namespace

// Sixteen independent sums, so that the compiler can keep them in vector
// registers without reordering any sum (each clone gives the same bits);
// built for AVX-512 and AVX2 too where the processor has them (with
// AVX-512 a 1,024-float row takes less than half the time it takes with
// AVX2).
__attribute__((target_clones("avx512f", "avx2", "default"))) double dotFloats(const float* a, const float* b, size_t n) {
  constexpr size_t kLanes = 16;
  double acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) acc[j] += static_cast<double>(a[i + j]) * b[i + j];
  }
  double sum = 0;
  for (size_t j = 0; j < kLanes; ++j) sum += acc[j];
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

size_t VectorThreads() { return std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency())); }

std::string EncodeVector(const std::vector<float>& v) {
  std::string out(v.size() * sizeof(float), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    const uint32_t u = std::bit_cast<uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<char>((u >> (8 * k)) & 0xFF);
  }
  return out;
}

std::vector<float> DecodeVector(std::string_view blob) {
  std::vector<float> out(blob.size() / sizeof(float));
  for (size_t i = 0; i < out.size(); ++i) out[i] = FloatAt(blob, i);
  return out;
}

double cosineSim(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  const double na = SquaredNorm(a.data(), a.size()), nb = SquaredNorm(b.data(), b.size());
  if (na == 0 || nb == 0) return 0;
  return dotFloats(a.data(), b.data(), a.size()) / (std::sqrt(na) * std::sqrt(nb));
}

std::map<uint64_t, std::vector<float>> docCentroids(const std::vector<DocChunk>& rows) {
  BlockBuilder built;
  built.capacity_rows = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) (void)built.Add(i, rows[i].DocID, rows[i].Vector);
  VectorSet set;
  MoveBlocks(built, set);
  return docCentroids(set);
}

std::map<uint64_t, std::vector<float>> docCentroids(const VectorSet& set) {
  // A document's dimension is that of its first row; rows of another
  // length are left out.
  std::unordered_map<uint64_t, std::pair<uint64_t, size_t>> first;  // doc -> (row id, dimension)
  for (const VectorBlock& b : set.blocks) {
    for (size_t r = 0; r < b.doc_ids.size(); ++r) {
      auto [it, fresh] = first.try_emplace(b.doc_ids[r], b.chunk_ids[r], b.dim);
      if (!fresh && b.chunk_ids[r] < it->second.first) it->second = {b.chunk_ids[r], b.dim};
    }
  }
  std::map<uint64_t, std::pair<std::vector<float>, int>> sums;
  for (const VectorBlock& b : set.blocks) {
    for (size_t r = 0; r < b.doc_ids.size(); ++r) {
      if (first[b.doc_ids[r]].second != b.dim) continue;
      auto& [sum, count] = sums[b.doc_ids[r]];
      const float* row = b.row(r);
      if (sum.empty()) sum.assign(b.dim, 0.0f);
      for (size_t i = 0; i < b.dim; ++i) sum[i] += row[i];
      ++count;
    }
  }
  std::map<uint64_t, std::vector<float>> out;
  for (auto& [doc, entry] : sums) {
    auto& [sum, count] = entry;
    for (float& x : sum) x /= static_cast<float>(count);
    out.emplace(doc, std::move(sum));
  }
  return out;
}

Result<std::shared_ptr<const VectorSet>> ChunkVectors(const VaultSession& session) {
  if (!session.db) return ErrVaultNotOpen();
  VectorCache* kept = StateOf<VectorCache>(session);
  if (kept == nullptr) return ReadVectors(session);
  VectorCache& cache = *kept;
  if (auto set = CachedFor(cache, session.db)) return set;
  std::lock_guard<std::mutex> build(cache.build_mu);
  if (auto set = CachedFor(cache, session.db)) return set;
  // The stale set goes first, so that at most one set is held besides
  // those of searches still running on it.
  DropVectors(cache);
  const uint64_t writes = ChunkWriteCount();
  Result<std::shared_ptr<const VectorSet>> set = ReadVectors(session);
  if (!set.ok()) return set.error();
  // A closed vault's vectors are not kept. The look at the vault is made
  // under the lock: a close moves the generation on before anything drops
  // the vectors, so either the drop comes after this store, or this look
  // already sees the close.
  std::lock_guard<std::mutex> lock(cache.cache_mu);
  if (session.Current() && session.db->IsOpen()) {
    cache.db = session.db;
    cache.writes = writes;
    cache.set = *set;
  }
  return set;
}

void WarmVectorCache(const VaultSession& session) {
  if (!session.db || !embeddingEnabled()) return;
  if (Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(session); !set.ok()) {
    if (session.Current()) QLOG("vector cache warm-up failed: %v", set.error());
  }
}

}  // namespace qel
