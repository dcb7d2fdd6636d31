// The chunk vectors: their stored form, the vector operations that related
// documents and topic features share, and the cache of a vault's vectors
// that the semantic search scans.
//
// Vectors are stored as raw little-endian 32-bit floats, 4 bytes per
// dimension, no header. Similarities are computed in double.
//
// Each open vault has a vector cache (vectors only, no chunk text, decoded
// into contiguous float arrays), kept by the vault's owner
// (service/vault/vault_state.h) under locks of its own. It goes with the
// owner when the vault closes and is read again on the next search after
// any write of chunk rows (ChunkWriteCount).
#ifndef QEL_SERVICE_SEARCH_VECTORCACHE_H_
#define QEL_SERVICE_SEARCH_VECTORCACHE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/page_buffer.h"
#include "models/chunk.h"

namespace qel {

struct VaultSession;

std::string EncodeVector(const std::vector<float>& v);
// byte length / 4 components (rounded down); empty for an empty blob.
std::vector<float> DecodeVector(std::string_view blob);

// The dot product of two runs of n floats, in double: the one kernel of
// the semantic search's exact scores, the rows' norms and the pair scans'
// norms. Any alignment; the sums do not depend on it.
double dotFloats(const float* a, const float* b, size_t n);

// 0 when a is empty, the lengths differ or either norm is 0.
double cosineSim(const std::vector<float>& a, const std::vector<float>& b);

// The mean vector of each document's chunks (in float); a vector whose
// length differs from the document's first one is skipped.
std::map<uint64_t, std::vector<float>> docCentroids(const std::vector<DocChunk>& rows);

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

// The threads that reading and scanning the vectors use at most.
size_t VectorThreads();

// docCentroids over a vector set, a row's id standing for its position.
std::map<uint64_t, std::vector<float>> docCentroids(const VectorSet& set);

// Reads the chunk vectors into the cache when semantic features are on, so
// that the first search or related-documents list finds them there (or
// waits only for the rest of the read). Run on a task of its own at every
// vault open.
void WarmVectorCache(const VaultSession& session);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_VECTORCACHE_H_
