// Shared by the benchmarks that fill a database once and keep it for later
// runs in a folder of $QEL_BENCH_DIR (bench_corpus.h, BenchDir).
#ifndef QEL_BENCH_BENCH_DB_H_
#define QEL_BENCH_BENCH_DB_H_

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "models/db.h"

namespace qel::bench {

// The database in `dir`: as it was when its marker says it was filled
// (*filled true), else made anew in an emptied folder (*filled false).
inline Result<std::shared_ptr<Database>> OpenKeptDatabase(const std::string& dir, bool* filled) {
  namespace fs = std::filesystem;
  *filled = fs::exists(dir + "/built");
  if (!*filled) fs::remove_all(dir);
  fs::create_directories(dir);
  return Database::Open(dir + "/qel.db");
}

// Marks the database in `dir` filled.
inline void MarkDatabaseFilled(const std::string& dir) { std::ofstream(dir + "/built") << "1\n"; }

}  // namespace qel::bench

#endif  // QEL_BENCH_BENCH_DB_H_
