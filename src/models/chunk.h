// Chunk records (table "doc_chunks"): the embedded pieces of each
// document, and the two vector columns of the documents table. How text is
// cut and embedded belongs to the embedding index; these operations only
// store and read rows.
#ifndef QEL_MODELS_CHUNK_H_
#define QEL_MODELS_CHUNK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"

namespace qel {

struct DocChunk {
  static constexpr std::string_view TableName() { return "doc_chunks"; }

  uint64_t ID = 0;
  uint64_t DocID = 0;
  int64_t Seq = 0;
  std::string ChunkHash;
  std::string Model;
  std::string Text;
  std::string Vector;  // little-endian 32-bit floats; never sent in JSON
  TimeValue CreatedAt;
};

// The chunks of one document by seq; created_at is not read.
Result<std::vector<DocChunk>> ListChunksByDoc(Database& db, uint64_t doc_id);
// In one transaction: deletes the document's chunks and inserts `chunks`
// with ids cleared, doc_id set and seq renumbered 0, 1, 2 ... in list
// order. The old chunks stay when any step fails.
Error ReplaceDocChunks(Database& db, uint64_t doc_id, const std::vector<DocChunk>& chunks);
Error DeleteChunksByDoc(Database& db, uint64_t doc_id);
// Reads id, doc_id and vector of every chunk (not its text); the vector
// bytes are valid only during the call. An error of fn stops the read and
// is returned.
using ChunkVectorFn = std::function<Error(uint64_t id, uint64_t doc_id, std::string_view vector)>;

// Whether the table has a row at all, on the main connection (the vector
// readers below need a connection each, which an empty table can spare).
Result<bool> AnyChunkRows(Database& db);

// One read of every chunk's id, doc_id and vector, split into ranges of ids
// that are read on read-only connections of their own: the parts can be
// read on several threads at once, and the main connection goes on serving
// others meanwhile. Every part sees the same committed state of the table,
// the one of the moment Open returned.
class ChunkVectorSnapshot {
 public:
  static Result<std::unique_ptr<ChunkVectorSnapshot>> Open(Database& db, size_t parts);

  size_t parts() const { return parts_.size(); }
  // The number of rows of one part. One thread at a time per part.
  Result<size_t> CountPart(size_t part);
  // The rows of one part in id order. One thread at a time per part.
  Error ReadPart(size_t part, const ChunkVectorFn& fn);

 private:
  struct Part {
    std::shared_ptr<Database> conn;  // in a read transaction
    int64_t from = 1, to = 0;        // ids from..to; empty when to < from
  };
  std::vector<Part> parts_;
};

// The text of one chunk; ErrRecordNotFound() when there is no such row.
Result<std::string> GetChunkText(Database& db, uint64_t id);
// A count, process-wide, raised after every write of chunk rows (replace or
// delete, committed or not). A reader that noted it before reading the rows
// knows they may be stale once it has moved on.
uint64_t ChunkWriteCount();

// vec_hash of one document (and its updated_at).
Error UpdateDocVecHash(Database& db, uint64_t doc_id, std::string_view vec_hash);
// vec_hash = "" on every document; ErrVaultNotOpen() without a statement
// when the database is closed.
Error InvalidateAllVectors(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_CHUNK_H_
