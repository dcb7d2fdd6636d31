#include "models/chunk.h"

#include <utility>

namespace qel {

namespace {

constexpr char kSelectChunks[] = "SELECT id, doc_id, seq, chunk_hash, model, text, vector FROM doc_chunks";

Result<std::vector<DocChunk>> QueryChunks(Database& db, const std::string& sql,
                                          std::initializer_list<DbArg> args) {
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

Error ReplaceDocChunks(Database& db, uint64_t doc_id, const std::vector<DocChunk>& chunks) {
  return db.WithTransaction([&]() -> Error {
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
  return db.Exec("DELETE FROM doc_chunks WHERE doc_id = ?", {doc_id}).error();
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
