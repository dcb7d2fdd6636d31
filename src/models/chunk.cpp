/*
 * Stores and reads the embedded pieces of documents. Writes go through the main connection and
 * raise a process-wide counter, by which a cache of vectors can tell that its rows may be stale.
 * Bulk vector reads go through a snapshot instead: it opens one reader per part, pins them all to
 * the same state, and deals out ranges of ids.
 */
#include "models/chunk.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "models/chunk_test_util.h"

namespace qel {

namespace {

// Raised after each write of doc_chunks rows; read by the vector caches.
std::atomic<uint64_t> g_chunk_writes{0};

// QueryChunks reads these columns by position, so a change of order here needs the same change
// there.
constexpr char kSelectChunks[] = "SELECT id, doc_id, seq, chunk_hash, model, text, vector FROM doc_chunks";

Result<std::vector<DocChunk>> QueryChunks(Database& db, const std::string& sql, std::initializer_list<DbArg> args) {
  std::vector<DocChunk> out;
  Error err = db.Query(sql, args, [&](const DbRow& row) {
    DocChunk c;
    c.ID = static_cast<uint64_t>(row.Int(0));
    c.DocID = static_cast<uint64_t>(row.Int(1));
    c.Seq = row.Int(2);
    c.ChunkHash = row.Text(3);
    c.Model = row.Text(4);
    c.Text = row.Text(5);
    c.Vector = row.Blob(6);
    out.push_back(std::move(c));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace

Result<std::vector<DocChunk>> ListChunksByDoc(Database& db, uint64_t doc_id) {
  return QueryChunks(db, std::string(kSelectChunks) + " WHERE doc_id = ? ORDER BY seq", {doc_id});
}

Result<std::vector<DocChunk>> ListAllChunks(Database& db) { return QueryChunks(db, kSelectChunks, {}); }

Result<bool> AnyChunkRows(Database& db) { return db.HasRow("SELECT 1 FROM doc_chunks LIMIT 1"); }

Result<std::unique_ptr<ChunkVectorSnapshot>> ChunkVectorSnapshot::Open(Database& db, size_t parts) {
  auto snap = std::make_unique<ChunkVectorSnapshot>();
  // A request for zero parts still gets one, since the id range is read through parts_[0].
  snap->parts_.resize(std::max<size_t>(1, parts));
  for (Part& p : snap->parts_) {
    Result<std::shared_ptr<Database>> conn = Database::OpenReader(db.path());
    if (!conn.ok()) return conn.error();
    // A plain BEGIN takes no snapshot in SQLite yet, so the readers can be opened one by one
    // without drifting apart.
    if (auto r = (*conn)->Exec("BEGIN"); !r.ok()) return r.error();
    p.conn = std::move(*conn);
  }
  // Each reader's snapshot starts with its first read; all of them start
  // while the main connection, the only writer, is held.
  Error err = db.Hold([&]() -> Error {
    for (Part& p : snap->parts_) {
      Error e = p.conn->Query("SELECT 1 FROM doc_chunks LIMIT 1", {}, [](const DbRow&) { return Error(); });
      if (e) return e;
    }
    return Error();
  });
  if (err) return err;
  // These values stand for an empty table, where min and max come back as one row of NULLs. The
  // loop below then does nothing and each part keeps its empty default range.
  int64_t lo = 0, hi = -1;
  err = snap->parts_[0].conn->Query("SELECT min(id), max(id) FROM doc_chunks", {}, [&](const DbRow& row) {
    if (!row.IsNull(0)) {
      lo = row.Int(0);
      hi = row.Int(1);
    }
    return Error();
  });
  if (err) return err;
  // Equal ranges of ids: a document's rows are written together, so ids
  // stay close to dense.
  const int64_t n = static_cast<int64_t>(snap->parts_.size());
  // The remainder goes to the first parts, one id each. Ids 1 to 10 in 4 parts give 1-3, 4-6, 7-8
  // and 9-10. With more parts than ids the surplus parts get to = from - 1 and read nothing.
  const int64_t span = hi - lo + 1;
  for (int64_t i = 0; i < n && hi >= lo; ++i) {
    Part& p = snap->parts_[static_cast<size_t>(i)];
    p.from = lo + span / n * i + std::min(i, span % n);
    p.to = p.from + span / n + (i < span % n ? 1 : 0) - 1;
  }
  return snap;
}

// Counts in the same read transaction that ReadPart uses, so the number matches the rows ReadPart
// delivers. A part number out of range throws from at().
Result<size_t> ChunkVectorSnapshot::CountPart(size_t part) {
  const Part& p = parts_.at(part);
  int64_t n = 0;
  Error err =
      p.conn->Query("SELECT count(*) FROM doc_chunks WHERE id >= ? AND id <= ?", {p.from, p.to}, [&](const DbRow& row) {
        n = row.Int(0);
        return Error();
      });
  if (err) return err;
  return static_cast<size_t>(std::max<int64_t>(0, n));
}

Error ChunkVectorSnapshot::ReadPart(size_t part, const ChunkVectorFn& fn) {
  const Part& p = parts_.at(part);
  // The ranges ascend from part to part, so reading the parts in turn gives the whole table in id
  // order.
  return p.conn->Query("SELECT id, doc_id, vector FROM doc_chunks WHERE id >= ? AND id <= ? ORDER BY id",
                       {p.from, p.to}, [&](const DbRow& row) {
                         return fn(static_cast<uint64_t>(row.Int(0)), static_cast<uint64_t>(row.Int(1)),
                                   row.BlobView(2));
                       });
}

Result<std::string> GetChunkText(Database& db, uint64_t id) {
  // The optional tells a chunk with empty text from a missing row.
  std::optional<std::string> text;
  Error err = db.Query("SELECT text FROM doc_chunks WHERE id = ?", {id}, [&](const DbRow& row) {
    text = row.Text(0);
    return Error();
  });
  if (err) return err;
  if (!text) return ErrRecordNotFound();
  return std::move(*text);
}

uint64_t ChunkWriteCount() { return g_chunk_writes.load(); }

Error ReplaceDocChunks(Database& db, uint64_t doc_id, const std::vector<DocChunk>& chunks) {
  // Raised after the transaction ends, so that a reader that saw the old
  // count cannot have read rows older than this write.
  struct Raise {
    // The delete inside the transaction raises the count as well, so one replace can move it by
    // two. Compare counts for a difference, not for an amount.
    ~Raise() { g_chunk_writes.fetch_add(1); }
  } raise;
  return db.WithTransaction([&]() -> Error {
    // Deleting within the transaction lets a failed insert bring the old chunks back.
    if (Error err = DeleteChunksByDoc(db, doc_id)) return err;
    const TimeValue now = NowLocal();
    for (size_t i = 0; i < chunks.size(); ++i) {
      const DocChunk& c = chunks[i];
      const TimeValue created = IsZeroTime(c.CreatedAt) ? now : c.CreatedAt;
      auto r = db.Exec(
          "INSERT INTO doc_chunks (doc_id, seq, chunk_hash, model, text, vector, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {doc_id, static_cast<int64_t>(i), c.ChunkHash, c.Model, c.Text, DbArg::Blob(c.Vector), created});
      if (!r.ok()) return r.error();
    }
    return Error();
  });
}

Error DeleteChunksByDoc(Database& db, uint64_t doc_id) {
  Error err = db.Exec("DELETE FROM doc_chunks WHERE doc_id = ?", {doc_id}).error();
  // Raised even when the delete failed: a needless reload costs less than a stale cache.
  g_chunk_writes.fetch_add(1);
  return err;
}

Error UpdateDocVecHash(Database& db, uint64_t doc_id, std::string_view vec_hash) {
  return db.Exec("UPDATE documents SET vec_hash = ?, updated_at = ? WHERE id = ?", {vec_hash, NowLocal(), doc_id})
      .error();
}

Error InvalidateAllVectors(Database& db) {
  if (!db.IsOpen()) return ErrVaultNotOpen();
  return db.Exec("UPDATE documents SET vec_hash = '', updated_at = ?", {NowLocal()}).error();
}

}  // namespace qel
