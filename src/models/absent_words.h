// The searches that found nothing, remembered for the state of the index
// they read: a word no document holds, typed again (each keystroke of a
// search box repeats the query), is answered without reading the index.
//
// The state is named by the structure records of the two full-text tables
// (documents_fts and documents_grams): FTS5 rewrites a table's record at
// every commit that changes its rows (a new segment, a merge), and every
// change of a document's indexed text changes documents_fts, the growing
// substring index documents_grams. Read in the search's own read
// transaction, it names exactly what the search saw; any other value
// empties the set. At most kAbsentWordsKept queries are kept (the set is
// emptied when full). Safe to share between threads.
#ifndef QEL_MODELS_ABSENT_WORDS_H_
#define QEL_MODELS_ABSENT_WORDS_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace qel {

class Database;

inline constexpr size_t kAbsentWordsKept = 512;

// The state of the full-text tables as the current read sees it.
Result<std::string> FullTextVersion(Database& db);

class AbsentWords {
 public:
  // The key of a search: the query and its terms.
  static std::string Key(std::string_view query, const std::vector<std::string>& terms);

  // Whether `key` found nothing at `version`.
  bool Has(const std::string& version, const std::string& key);
  // Records that `key` found nothing at `version`.
  void Add(const std::string& version, const std::string& key);

 private:
  std::mutex mu_;
  std::string version_;                   // guarded by mu_
  std::unordered_set<std::string> keys_;  // guarded by mu_
};

}  // namespace qel

#endif  // QEL_MODELS_ABSENT_WORDS_H_
