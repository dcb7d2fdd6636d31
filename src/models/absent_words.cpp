/*
 * Names the full-text index's state and keeps the fruitless searches recorded under it. One stored
 * version covers all kept keys, so Has needs both to match, and Add drops the old keys when the
 * version moves on.
 */
#include "models/absent_words.h"

#include "models/db.h"

namespace qel {

Result<std::string> FullTextVersion(Database& db) {
  // Row 10 of a table's %_data is its structure record.
  std::string version;
  Error err = db.Read(
      "SELECT block FROM documents_fts_data WHERE id = 10 UNION ALL "
      "SELECT block FROM documents_grams_data WHERE id = 10",
      {}, [&](const DbRow& row) {
        const std::string_view block = row.BlobView(0);
        // The length prefix keeps the two blobs apart: otherwise "ab", "c" and "a", "bc" would
        // read alike.
        version += std::to_string(block.size());
        version += ':';
        version += block;
        return Error();
      });
  if (err) return err;
  return version;
}

std::string AbsentWords::Key(std::string_view query, const std::vector<std::string>& terms) {
  std::string key(query);
  for (const std::string& t : terms) {
    // The NUL separates the terms, so "ab" differs from "a", "b".
    key += '\0';
    key += t;
  }
  return key;
}

bool AbsentWords::Has(const std::string& version, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return version == version_ && keys_.contains(key);
}

void AbsentWords::Add(const std::string& version, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (version != version_ || keys_.size() >= kAbsentWordsKept) {
    keys_.clear();
    version_ = version;
  }
  keys_.insert(key);
}

}  // namespace qel
