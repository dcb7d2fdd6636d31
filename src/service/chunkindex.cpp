#include "service/chunkindex.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/logger.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "models/document.h"
#include "models/aiconfig.h"
#include "service/aiclient.h"
#include "service/boot_steps.h"
#include "service/docmeta.h"
#include "service/docpath.h"
#include "service/llm.h"
#include "service/openai_client.h"
#include "service/vault_session.h"
#include "service/vaultswitch.h"

namespace qel {

namespace {

constexpr size_t kChunkMax = 1200;     // characters of a chunk before a cut
constexpr size_t kChunkMin = 200;      // a shorter buffer is never emitted before a line
constexpr size_t kChunkOverlap = 150;  // characters carried into the next chunk
constexpr size_t kLongLineStep = kChunkMax - kChunkOverlap;
constexpr int kDefaultEmbedBatch = 10;
constexpr double kMinSemanticScore = 0.3;
constexpr size_t kSnippetChars = 120;
constexpr auto kQueryEmbedLimit = std::chrono::seconds(10);
constexpr char kVecHashPrefix[] = "v3:";
constexpr char kHeadingSep[] = " > ";

// The AI configuration as every embedding call reads it afresh.
Result<AIConfig> LoadConfig() { return LoadAIConfig(aiConfigPath()); }

// The last n code points of s.
std::string_view LastRunes(std::string_view s, size_t n) {
  const size_t count = utf8::RuneCount(s);
  if (count <= n) return s;
  return s.substr(utf8::RuneOffset(s, count - n));
}

// Component i of a stored vector.
float FloatAt(std::string_view blob, size_t i) {
  uint32_t u = 0;
  for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(blob[i * 4 + k]);
  return std::bit_cast<float>(u);
}

struct heading {
  int level = 0;
  std::string text;
};

// The state of one chunkDocument run. The buffer holds views into the
// cleaned text, or into carry_ for the tail carried over from the last
// chunk; the text is copied once, into the chunk it ends up in.
class Chunker {
 public:
  std::vector<chunkPiece> Run(std::string_view markdown) {
    clean_ = stripImageRefs(markdown);
    const std::string_view text = utf8::TrimSpace(clean_);
    if (text.empty()) return {};
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      Line(text.substr(start, nl - start));
      start = nl + 1;
    }
    Emit();
    return std::move(out_);
  }

 private:
  void Line(std::string_view line) {
    if (line.find('#') != std::string_view::npos && utf8::TrimSpace(line).starts_with('#')) {
      if (count_ >= kChunkMin) Emit();
      Heading(utf8::TrimSpace(line));
    }
    size_t n = utf8::RuneCount(line);
    if (count_ + n > kChunkMax && count_ >= kChunkMin) {
      const std::string_view emitted = Emit();
      if (!emitted.empty()) {
        carry_.assign(LastRunes(emitted, kChunkOverlap));
        pieces_.emplace_back(carry_);
        count_ = utf8::RuneCount(carry_);
        path_ = current_path_;
      }
    }
    while (n > kChunkMax) {
      if (pieces_.empty()) path_ = current_path_;
      pieces_.emplace_back(line.substr(0, utf8::RuneOffset(line, kChunkMax)));
      Emit();
      line.remove_prefix(utf8::RuneOffset(line, kLongLineStep));
      n -= kLongLineStep;
    }
    if (pieces_.empty()) path_ = current_path_;
    pieces_.emplace_back(line);
    count_ += n;
  }

  // A line that begins with "#" after trimming: a heading of 1 to 6 "#"
  // with a title changes the path; any other such line leaves it.
  void Heading(std::string_view trimmed) {
    const size_t level = trimmed.find_first_not_of('#');
    const size_t hashes = level == std::string_view::npos ? trimmed.size() : level;
    std::string_view title = trimmed;
    while (title.starts_with('#')) title.remove_prefix(1);
    while (title.ends_with('#')) title.remove_suffix(1);
    title = utf8::TrimSpace(title);
    if (hashes > 6 || title.empty()) return;
    while (!stack_.empty() && stack_.back().level >= static_cast<int>(hashes)) stack_.pop_back();
    stack_.push_back({static_cast<int>(hashes), std::string(title)});
    current_path_.clear();
    for (const heading& h : stack_) {
      if (!current_path_.empty()) current_path_ += kHeadingSep;
      current_path_ += h.text;
    }
  }

  // Appends the buffer as a chunk (unless it is blank) and empties it;
  // returns the chunk's text, valid until the next Emit.
  std::string_view Emit() {
    joined_.clear();
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) joined_ += '\n';
      joined_ += pieces_[i];
    }
    pieces_.clear();
    count_ = 0;
    const std::string_view text = utf8::TrimSpace(joined_);
    if (!text.empty()) out_.push_back({path_, std::string(text)});
    return text;
  }

  std::string clean_;  // the text without image references
  std::vector<std::string_view> pieces_;
  std::string carry_;   // the tail of the last chunk, when pieces_ starts with it
  std::string joined_;  // Emit's buffer, kept for its capacity
  size_t count_ = 0;
  std::string path_;          // the heading path of the chunk being built
  std::string current_path_;  // the path of stack_
  std::vector<heading> stack_;
  std::vector<chunkPiece> out_;
};

// The line above a chunk's text in its embedding text.
std::string HeadingLine(std::string_view title, std::string_view path) {
  if (path.empty()) return std::string(title);
  if (path == title || (path.starts_with(title) && path.substr(title.size()).starts_with(kHeadingSep))) {
    return std::string(path);
  }
  return std::string(title) + kHeadingSep + std::string(path);
}

// --- the vector cache ------------------------------------------------------------

// The vectors of one vault's chunks as last read. Guarded by g_cache_mu
// (held only to look at or swap the pointer); g_build_mu is held while a
// set is read from the database, so that a search that comes while one is
// being read (the one started when the vault opened, say) waits for it
// rather than reading again. Lock order: g_build_mu before g_cache_mu.
// Cleared by the vault close (resetVectorCache) and replaced whenever
// ChunkWriteCount moved on.
struct CachedVectors {
  std::weak_ptr<Database> db;
  uint64_t writes = 0;
  std::shared_ptr<const VectorSet> set;
};
std::mutex g_build_mu;
std::mutex g_cache_mu;
CachedVectors g_cache;

void InstallResetHookOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SetVaultResetHook(VaultResetSlot::kVectorCache, resetVectorCache); });
}

std::shared_ptr<const VectorSet> CachedFor(const std::shared_ptr<Database>& db) {
  std::lock_guard<std::mutex> lock(g_cache_mu);
  if (g_cache.set && g_cache.db.lock() == db && g_cache.writes == ChunkWriteCount()) return g_cache.set;
  return nullptr;
}

// The threads that reading and scanning the vectors use at most.
size_t VectorThreads() { return std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency())); }

// fn(i) for every i in [0, n) on up to `threads` threads, the caller's
// among them, each taking the next index when it is done with one.
void ParallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  threads = std::min(threads, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& th : pool) th.join();
}

// The dot product in double. Sixteen independent sums, so that the
// compiler can keep them in vector registers without reordering any sum;
// built for AVX2 too where the processor has it.
__attribute__((target_clones("avx2", "default"))) double Dot(const float* a, const double* b, size_t n) {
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

// The squared norm in double, summed as Dot sums.
__attribute__((target_clones("avx2", "default"))) double SquaredNorm(const float* a, size_t n) {
  constexpr size_t kLanes = 16;
  double acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) acc[j] += static_cast<double>(a[i + j]) * a[i + j];
  }
  double sum = 0;
  for (size_t j = 0; j < kLanes; ++j) sum += acc[j];
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * a[i];
  return sum;
}

// The 8-bit copy of a row: q[i] = row[i] / scale rounded, with scale the
// largest magnitude / 127; *err = |row - scale * q| (in double). How the
// quotient is rounded does not matter, as *err measures the copy made.
// A row with a component that is not a finite number (its norm is not
// either) gets no copy and *err infinite: it is always read in full.
__attribute__((target_clones("avx2", "default"))) void QuantizeRow(const float* row, size_t dim, double norm,
                                                                   int8_t* q, double* scale, double* err) {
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

  bool Make(const std::vector<double>& query, double norm) {
    const double limit = std::min(32767.0, std::floor(2147483647.0 / (127.0 * static_cast<double>(query.size()))));
    if (limit < 1 || norm == 0 || !std::isfinite(norm)) return false;
    double top = 0;
    for (double x : query) top = std::max(top, std::fabs(x));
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
void ScoreBlocks(const VectorSet& set, const std::vector<double>& query, double query_norm, int k,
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
    return b.norms[r] == 0 ? 0 : Dot(b.row(r), query.data(), b.dim) / (b.norms[r] * query_norm);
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
      const double approx = static_cast<double>(DotQuant(b.qrow(r), qc.q.data(), b.dim)) * b.qscale[r] * qc.scale / denom;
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

// --- vectors ---------------------------------------------------------------------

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
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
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
  InstallResetHookOnce();
  if (auto set = CachedFor(session.db)) return set;
  std::lock_guard<std::mutex> build(g_build_mu);
  if (auto set = CachedFor(session.db)) return set;
  // The stale set goes first, so that at most one set is held besides
  // those of searches still running on it.
  resetVectorCache();
  const uint64_t writes = ChunkWriteCount();
  Result<std::shared_ptr<const VectorSet>> set = ReadVectors(session);
  if (!set.ok()) return set.error();
  // A closed vault's vectors are not kept. The look at the vault is made
  // under the lock: a close moves the generation on before its reset takes
  // this lock, so either the reset comes after this store and drops it, or
  // this look already sees the close.
  std::lock_guard<std::mutex> lock(g_cache_mu);
  if (session.Current() && session.db->IsOpen()) g_cache = CachedVectors{session.db, writes, *set};
  return set;
}

void WarmVectorCache(const VaultSession& session) {
  if (!session.db || !embeddingEnabled()) return;
  if (Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(session); !set.ok()) {
    if (session.Current()) QLOG("vector cache warm-up failed: %v", set.error());
  }
}

PageBuffer::PageBuffer(size_t bytes) {
  if (bytes == 0) return;
  constexpr size_t kHugePage = size_t{2} << 20;
  // Large buffers start on a huge-page boundary, so that the advice holds
  // for all of them.
  const bool huge = bytes >= kHugePage;
  map_bytes_ = huge ? bytes + kHugePage : bytes;
  void* map = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    map_bytes_ = 0;
    return;
  }
  map_ = map;
  uintptr_t start = reinterpret_cast<uintptr_t>(map);
  if (huge) {
    start = (start + kHugePage - 1) & ~(kHugePage - 1);
    (void)madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<void*>(start);
}

PageBuffer::~PageBuffer() {
  if (map_ != nullptr) munmap(map_, map_bytes_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_bytes_(std::exchange(other.map_bytes_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) munmap(map_, map_bytes_);
    map_ = std::exchange(other.map_, nullptr);
    map_bytes_ = std::exchange(other.map_bytes_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

void resetVectorCache() {
  std::lock_guard<std::mutex> lock(g_cache_mu);
  g_cache = CachedVectors{};
}

// --- the chunker -------------------------------------------------------------------

std::vector<chunkPiece> chunkDocument(std::string_view markdown) { return Chunker().Run(markdown); }

std::string snippetOf(std::string_view text, size_t n) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const std::string_view trimmed = utf8::TrimSpace(flat);
  if (utf8::RuneCount(trimmed) <= n) return std::string(trimmed);
  return utf8::TruncateRunes(trimmed, n) + "\xE2\x80\xA6";
}

// --- the embedding call ----------------------------------------------------------

bool embeddingEnabled() {
  Result<AIConfig> cfg = LoadConfig();
  if (!cfg.ok() || cfg->EmbeddingModel.empty()) return false;
  std::string base, key;
  cfg->EmbedCreds(&base, &key);
  return !key.empty();
}

Result<std::vector<std::vector<float>>> EmbedTexts(const Context& ctx, const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  Result<AIConfig> cfg = LoadConfig();
  if (!cfg.ok()) return cfg.error();
  const std::string model = cfg->EmbeddingModel;
  if (model.empty()) return ErrEmbeddingNotConfigured();
  std::string base, key;
  cfg->EmbedCreds(&base, &key);
  if (key.empty()) return ErrAINotConfigured();
  const OpenAIClient client = clientWith(base, key);
  const size_t batch = cfg->EmbedBatchMax() > 0 ? static_cast<size_t>(cfg->EmbedBatchMax()) : kDefaultEmbedBatch;
  const std::string host = hostOf(base);
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (size_t from = 0; from < texts.size(); from += batch) {
    const size_t to = std::min(texts.size(), from + batch);
    QLOG("[llm] embedding: batch request %d-%d of %d, group=embed, model=%s, endpoint=%s", from + 1, to,
         texts.size(), model, host);
    const std::vector<std::string> inputs(texts.begin() + static_cast<ptrdiff_t>(from),
                                          texts.begin() + static_cast<ptrdiff_t>(to));
    const auto started = std::chrono::steady_clock::now();
    Result<EmbeddingList> reply = CreateEmbeddingList(ctx, client, model, inputs);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    if (!reply.ok()) {
      QLOG("[llm] embedding: batch failed after %s: %v", FormatDurationMillis(elapsed), reply.error());
      return catalog::Errorf("service.error.embedding_request_failed_w_8df6e1", reply.error());
    }
    QLOG("[llm] embedding: batch done in %s, tokens=%d", FormatDurationMillis(elapsed), reply->prompt_tokens);
    if (reply->vectors.size() != inputs.size()) {
      return catalog::Errorf("service.error.embedding_count_mismatch_expected_d_got_d_59202c", inputs.size(),
                             reply->vectors.size());
    }
    for (auto& v : reply->vectors) out.push_back(std::move(v));
  }
  return out;
}

// --- one document's chunks ---------------------------------------------------------

Error SyncDocChunks(const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                    std::string_view text, std::string_view content_hash) {
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  const std::vector<chunkPiece> pieces = chunkDocument(text);
  Result<std::vector<DocChunk>> stored = ListChunksByDoc(db, doc_id);
  if (!stored.ok()) return stored.error();
  Result<AIConfig> cfg = LoadConfig();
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

  double qnorm = 0;
  for (float x : q) qnorm += static_cast<double>(x) * x;
  qnorm = std::sqrt(qnorm);
  // Per document its best row; a later row replaces the kept one only
  // with a strictly higher score. A document's rows are mostly adjacent,
  // so its entry is looked up once per run of them.
  std::unordered_map<uint64_t, hit> best;
  if (qnorm > 0) {
    const std::vector<double> qd(q.begin(), q.end());
    std::vector<std::vector<double>> scores;
    ScoreBlocks(**set, qd, qnorm, k, &scores);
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
