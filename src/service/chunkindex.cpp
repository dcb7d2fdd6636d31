#include "service/chunkindex.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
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

// The byte offset just past the first n code points of s (s.size() when
// it has fewer).
size_t RuneOffset(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    size_t len = 0;
    utf8::DecodeRune(s.substr(i), &len);
    i += len;
    --n;
  }
  return i;
}

// The last n code points of s.
std::string_view LastRunes(std::string_view s, size_t n) {
  const size_t count = utf8::RuneCount(s);
  if (count <= n) return s;
  return s.substr(RuneOffset(s, count - n));
}

void ForRowRanges(size_t rows, size_t dim, const std::function<void(size_t, size_t)>& fn);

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

// The state of one chunkDocument run.
class Chunker {
 public:
  std::vector<chunkPiece> Run(std::string_view markdown) {
    const std::string clean = stripImageRefs(markdown);
    const std::string_view text = utf8::TrimSpace(clean);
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
    const std::string_view trimmed = utf8::TrimSpace(line);
    if (trimmed.starts_with('#')) {
      if (count_ >= kChunkMin) Emit();
      Heading(trimmed);
    }
    size_t n = utf8::RuneCount(line);
    if (count_ + n > kChunkMax && count_ >= kChunkMin) {
      const std::string emitted = Emit();
      if (!emitted.empty()) {
        const std::string_view tail = LastRunes(emitted, kChunkOverlap);
        pieces_.emplace_back(tail);
        count_ = utf8::RuneCount(tail);
        path_ = CurrentPath();
      }
    }
    while (n > kChunkMax) {
      if (pieces_.empty()) path_ = CurrentPath();
      pieces_.emplace_back(line.substr(0, RuneOffset(line, kChunkMax)));
      Emit();
      line.remove_prefix(RuneOffset(line, kLongLineStep));
      n -= kLongLineStep;
    }
    if (pieces_.empty()) path_ = CurrentPath();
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
  }

  std::string CurrentPath() const {
    std::string path;
    for (const heading& h : stack_) {
      if (!path.empty()) path += kHeadingSep;
      path += h.text;
    }
    return path;
  }

  // Appends the buffer as a chunk (unless it is blank) and empties it;
  // returns the chunk's text.
  std::string Emit() {
    std::string joined;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += pieces_[i];
    }
    pieces_.clear();
    count_ = 0;
    std::string text(utf8::TrimSpace(joined));
    if (!text.empty()) out_.push_back({path_, text});
    return text;
  }

  std::vector<std::string> pieces_;
  size_t count_ = 0;
  std::string path_;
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
// set is read from the database, so that concurrent first searches read it
// once. Lock order: g_build_mu before g_cache_mu. Cleared by the vault
// close (resetVectorCache) and replaced whenever ChunkWriteCount moved on.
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

// Decodes one stored vector into the block of its dimension (made when
// missing); an empty vector is left out.
void Reserve(VectorBlock& b, size_t rows) {
  b.data.reserve(rows * b.dim);
  b.norms.reserve(rows);
  b.chunk_ids.reserve(rows);
  b.doc_ids.reserve(rows);
}

void AppendRow(VectorSet& set, std::unordered_map<size_t, size_t>& block_of, uint64_t id, uint64_t doc_id,
               std::string_view blob, size_t reserve_rows = 0) {
  const size_t dim = blob.size() / sizeof(float);
  if (dim == 0) return;
  auto [it, fresh] = block_of.emplace(dim, set.blocks.size());
  if (fresh) {
    set.blocks.push_back(VectorBlock{dim, {}, {}, {}, {}});
    // Room for every row in the first block (all rows share one
    // dimension unless the embedding model changed).
    if (set.blocks.size() == 1) Reserve(set.blocks.back(), reserve_rows);
  }
  VectorBlock& b = set.blocks[it->second];
  const size_t at = b.data.size();
  b.data.resize(at + dim);
  float* row = b.data.data() + at;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(row, blob.data(), dim * sizeof(float));
  } else {
    for (size_t i = 0; i < dim; ++i) row[i] = FloatAt(blob, i);
  }
  b.chunk_ids.push_back(id);
  b.doc_ids.push_back(doc_id);
  ++set.rows;
}

// The norm of every row, in double.
void FillNorms(VectorSet& set) {
  for (VectorBlock& b : set.blocks) {
    b.norms.assign(b.doc_ids.size(), 0.0);
    ForRowRanges(b.doc_ids.size(), b.dim, [&b](size_t from, size_t to) {
      for (size_t r = from; r < to; ++r) {
        const float* row = b.data.data() + r * b.dim;
        double norm = 0;
        for (size_t i = 0; i < b.dim; ++i) norm += static_cast<double>(row[i]) * row[i];
        b.norms[r] = std::sqrt(norm);
      }
    });
  }
}

Result<std::shared_ptr<const VectorSet>> ReadVectors(Database& db) {
  Result<size_t> count = CountChunks(db);
  if (!count.ok()) return count.error();
  auto set = std::make_shared<VectorSet>();
  std::unordered_map<size_t, size_t> block_of;  // dimension -> index in blocks
  Error err = ForEachChunkVector(db, [&](uint64_t id, uint64_t doc_id, std::string_view blob) {
    AppendRow(*set, block_of, id, doc_id, blob, *count);
    return Error();
  });
  if (err) return err;
  FillNorms(*set);
  return std::shared_ptr<const VectorSet>(std::move(set));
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

// fn(from, to) over the rows [0, rows), split over a few threads when the
// block holds many floats.
void ForRowRanges(size_t rows, size_t dim, const std::function<void(size_t, size_t)>& fn) {
  constexpr size_t kFloatsPerThread = size_t{1} << 22;  // 16 MB of vectors
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({hw, 8, std::max<size_t>(1, rows * dim / kFloatsPerThread)});
  if (threads <= 1) {
    fn(0, rows);
    return;
  }
  std::vector<std::thread> pool;
  const size_t per = (rows + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(fn, std::min(rows, t * per), std::min(rows, (t + 1) * per));
  fn(0, std::min(rows, per));
  for (std::thread& th : pool) th.join();
}

// The cosine of the query with every row of the block, into scores;
// split over a few threads for large blocks.
void ScoreBlock(const VectorBlock& b, const std::vector<double>& query, double query_norm,
                std::vector<double>* scores) {
  scores->assign(b.doc_ids.size(), 0.0);
  ForRowRanges(b.doc_ids.size(), b.dim, [&](size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) {
      if (b.norms[r] == 0) continue;
      (*scores)[r] = Dot(b.data.data() + r * b.dim, query.data(), b.dim) / (b.norms[r] * query_norm);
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
  VectorSet set;
  std::unordered_map<size_t, size_t> block_of;
  for (size_t i = 0; i < rows.size(); ++i) AppendRow(set, block_of, i, rows[i].DocID, rows[i].Vector);
  FillNorms(set);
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
      const float* row = b.data.data() + r * b.dim;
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
  Result<std::shared_ptr<const VectorSet>> set = ReadVectors(*session.db);
  if (!set.ok()) return set.error();
  // A closed vault's vectors are not kept: its close already dropped the cache.
  if (session.Current()) {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    g_cache = CachedVectors{session.db, writes, *set};
  }
  return set;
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
  std::unordered_map<uint64_t, hit> best;
  if (qnorm > 0) {
    const std::vector<double> qd(q.begin(), q.end());
    std::vector<double> scores;
    for (const VectorBlock& b : (*set)->blocks) {
      if (b.dim != q.size()) continue;
      ScoreBlock(b, qd, qnorm, &scores);
      for (size_t r = 0; r < scores.size(); ++r) {
        if (scores[r] < kMinSemanticScore) continue;
        auto [it, fresh] = best.try_emplace(b.doc_ids[r], hit{scores[r], b.chunk_ids[r]});
        if (!fresh && scores[r] > it->second.score) it->second = hit{scores[r], b.chunk_ids[r]};
      }
    }
  }
  std::vector<std::pair<uint64_t, hit>> ranked(best.begin(), best.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second.score > b.second.score; });
  if (k >= 0 && ranked.size() > static_cast<size_t>(k)) ranked.resize(static_cast<size_t>(k));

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
