#include "common/keyed_mutex.h"

#include <algorithm>
#include <iterator>

namespace qel {

std::shared_ptr<std::mutex> KeyedMutexes::Get(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(key);
  if (it != table_.end()) return it->second;
  if (table_.size() >= prune_at_) {
    // Only the table holds an entry of use count 1, and nobody can take a
    // copy of it without mu_, so dropping it is safe.
    for (auto e = table_.begin(); e != table_.end();) {
      e = e->second.use_count() == 1 ? table_.erase(e) : std::next(e);
    }
    prune_at_ = std::max(kMinPrune, table_.size() * 2);
  }
  auto mu = std::make_shared<std::mutex>();
  table_.emplace(std::string(key), mu);
  return mu;
}

}  // namespace qel
