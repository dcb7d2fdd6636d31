// The full-text statement of the search, through the bare SQLite API on a
// read-only connection of its own (with the table's tokenizer registered,
// which the query needs): the floor the search is measured against.
#ifndef QEL_BENCH_BARE_FTS_H_
#define QEL_BENCH_BARE_FTS_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "models/fts_tokenizer.h"

namespace qel::bench {

class BareFts {
 public:
  explicit BareFts(const std::string& db_path) {
    sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (Error err = RegisterFtsTokenizer(db_)) error_ = err.message();
    if (sqlite3_prepare_v2(db_,
                           "SELECT d.id, d.title, d.rel_path, d.category, d.updated_at, "
                           "snippet(documents_fts, 1, '<mark>', '</mark>', '...', 32) as snippet "
                           "FROM documents_fts fts JOIN documents d ON d.id = fts.rowid "
                           "WHERE documents_fts MATCH ? ORDER BY rank LIMIT ?",
                           -1, &stmt_, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
    }
  }
  ~BareFts() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  BareFts(const BareFts&) = delete;
  BareFts& operator=(const BareFts&) = delete;

  // Empty when the statement is ready.
  const std::string& error() const { return error_; }

  // The rows of the term as one phrase, every column read.
  size_t Run(const std::string& term, int limit) {
    const std::string phrase = "\"" + term + "\"";
    sqlite3_bind_text(stmt_, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt_, 2, limit);
    size_t hits = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      for (int c = 0; c < 6; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt_, c));
      ++hits;
    }
    sqlite3_reset(stmt_);
    return hits;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

}  // namespace qel::bench

#endif  // QEL_BENCH_BARE_FTS_H_
