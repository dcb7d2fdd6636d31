// For tests and benchmarks: popularTags' answer made from nothing, as a
// reference for the counts the vault keeps.
#ifndef QEL_SERVICE_DOCUMENTS_POPULAR_TAGS_TEST_UTIL_H_
#define QEL_SERVICE_DOCUMENTS_POPULAR_TAGS_TEST_UTIL_H_

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/documents/popular_tags.h"

namespace qel {

// From the number of documents carrying each lower-case key: the keys
// with at least min_docs, most first (equal numbers by key), without those
// that extend another of them, at most n, each as `form` writes it.
inline std::vector<std::string> RankPopularTags(const std::unordered_map<std::string, int>& count,
                                                const std::function<std::string(const std::string&)>& form,
                                                int min_docs, int n) {
  std::vector<std::pair<std::string, int>> popular;
  for (const auto& [key, c] : count) {
    if (c >= min_docs) popular.emplace_back(key, c);
  }
  std::sort(popular.begin(), popular.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::set<std::string> kept;
  for (const auto& p : popular) kept.insert(p.first);
  std::vector<std::string> out;
  for (const auto& [key, c] : popular) {
    if (out.size() >= static_cast<size_t>(std::max(0, n))) break;
    if (suffixedVariantOfKept(key, [&](const std::string& k) { return kept.count(k) != 0; })) continue;
    out.push_back(form(key));
  }
  return out;
}

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_POPULAR_TAGS_TEST_UTIL_H_
