// The chunk and embedding index of the documents: every document cut into
// heading-aware chunks, each chunk embedded by the configured embedding
// endpoint and stored in doc_chunks; the semantic search over them; and the
// vector operations that related documents and topic features share.
//
// Vectors are stored as raw little-endian 32-bit floats, 4 bytes per
// dimension, no header. Similarities are computed in double.
//
// Process-wide state: the vector cache of the open vault (vectors only, no
// chunk text, decoded into contiguous float arrays), owned by chunkindex.cpp
// under its own lock. It is dropped at vault close and rebuilt on the next
// search after any write of chunk rows (ChunkWriteCount).
#ifndef QEL_SERVICE_CHUNKINDEX_H_
#define QEL_SERVICE_CHUNKINDEX_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "models/chunk.h"

namespace qel {

struct VaultSession;

// One hit of a document search (semantic, hybrid, the assistant's tool).
struct SearchResult {
  uint64_t ID = 0;        // "id"
  std::string Title;      // "title"
  std::string RelPath;    // "rel_path"
  std::string Category;   // "category"
  std::string Snippet;    // "snippet", may be empty
};

// Splits a document into chunks, embeds the ones whose text or embedding
// identity changed, replaces the document's chunk rows and finally sets its
// vec_hash to "v3:" + content_hash. Any failure returns before vec_hash is set.
Error SyncDocChunks(const Context& ctx, const VaultSession& session, uint64_t doc_id, std::string_view title,
                    std::string_view text, std::string_view content_hash);

// True when the AI configuration can be read, names an embedding model and
// has credentials for its endpoint.
bool embeddingEnabled();

// Embeds the texts on the configured embedding endpoint: one vector per text,
// in order, in batches of the preset's limit (10 without one). No partial
// result: a failed batch or a reply with another number of vectors fails
// the whole call.
Result<std::vector<std::vector<float>>> EmbedTexts(const Context& ctx, const std::vector<std::string>& texts);

// The k documents whose best chunk is most similar to the query. Empty and
// no error while embedding is off.
Result<std::vector<SearchResult>> SemanticSearch(const Context& ctx, const VaultSession& session,
                                                 std::string_view query, int k);

// --- the chunker ---------------------------------------------------------------

struct chunkPiece {
  std::string Heading;  // the heading path, outermost first, joined by " > "
  std::string Text;
};

// Heading-aware chunks of a Markdown text, about 1,200 characters each,
// cut pieces of a long line overlapping by 150 characters.
std::vector<chunkPiece> chunkDocument(std::string_view markdown);

// Line breaks as blanks, trimmed, cut to n characters plus "…" when longer.
std::string snippetOf(std::string_view text, size_t n);

// --- vectors -------------------------------------------------------------------

std::string EncodeVector(const std::vector<float>& v);
// byte length / 4 components (rounded down); empty for an empty blob.
std::vector<float> DecodeVector(std::string_view blob);

// 0 when a is empty, the lengths differ or either norm is 0.
double cosineSim(const std::vector<float>& a, const std::vector<float>& b);

// The mean vector of each document's chunks (in float); a vector whose
// length differs from the document's first one is skipped.
std::map<uint64_t, std::vector<float>> docCentroids(const std::vector<DocChunk>& rows);

struct VectorSet;
// The same over a vector set, a row's id standing for its position.
std::map<uint64_t, std::vector<float>> docCentroids(const VectorSet& set);

// Room for a fixed number of bytes in pages of their own, advised for
// huge pages when large: filling hundreds of megabytes then costs the
// kernel a few hundred page faults instead of a hundred thousand. Room
// never written costs no memory.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Null when the memory could not be had.
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* map_ = nullptr;
  size_t map_bytes_ = 0;
  void* data_ = nullptr;
};

// The decoded vectors of a run of a vault's chunks that share one
// dimension, in id order. Shared by the semantic search and the related
// documents; never changed once built.
//
// Beside each row is a copy of it in 8 bits per component (the row scaled
// so that its largest component is 127), a quarter of the bytes to scan,
// with how far the copy is from the row: a search takes a bound on every
// cosine from the copies and reads the full rows only where one can still
// make the result.
struct VectorBlock {
  size_t dim = 0;
  PageBuffer data;                  // rows * dim floats, row after row
  PageBuffer quant;                 // rows * dim 8-bit components, row after row
  std::vector<double> norms;        // the square root of each row's squared norm
  std::vector<double> qscale;       // per row: component ~ qscale * 8-bit component
  std::vector<double> qerr;         // per row: |row - its 8-bit copy| / |row|
  std::vector<uint64_t> chunk_ids;  // per row
  std::vector<uint64_t> doc_ids;    // per row

  size_t rows() const { return doc_ids.size(); }
  const float* row(size_t r) const { return data.as<float>() + r * dim; }
  const int8_t* qrow(size_t r) const { return quant.as<int8_t>() + r * dim; }
};
// The blocks of one vault, in id order (several blocks may share a
// dimension).
struct VectorSet {
  std::vector<VectorBlock> blocks;
  size_t rows = 0;
};

// The vector set of the session's database: the cached one when no chunk
// row was written since it was read, else read again (and cached). A read
// that is already running for the session is waited for, not repeated.
Result<std::shared_ptr<const VectorSet>> ChunkVectors(const VaultSession& session);
// Drops the cached vectors (vault close).
void resetVectorCache();

}  // namespace qel

#endif  // QEL_SERVICE_CHUNKINDEX_H_
