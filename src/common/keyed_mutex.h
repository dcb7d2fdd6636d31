// Mutexes by name: one per key, made on first use, for work that must not
// overlap on one item (a file, say) while different items go on in
// parallel.
//
//   KeyedMutexes locks;
//   std::shared_ptr<std::mutex> mu = locks.Get(path);
//   std::lock_guard<std::mutex> lock(*mu);
//
// A key's mutex lives for as long as someone holds its shared_ptr; entries
// nobody holds are dropped as the table grows, so it stays about as large
// as the number of items in use at once.
#ifndef QEL_COMMON_KEYED_MUTEX_H_
#define QEL_COMMON_KEYED_MUTEX_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qel {

class KeyedMutexes {
 public:
  // The mutex of `key`: the same one for every caller while any holds it.
  std::shared_ptr<std::mutex> Get(std::string_view key);

 private:
  std::mutex mu_;  // guards the table; held only to find, make or drop entries
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> table_;
  size_t prune_at_ = kMinPrune;
  static constexpr size_t kMinPrune = 256;
};

}  // namespace qel

#endif  // QEL_COMMON_KEYED_MUTEX_H_
