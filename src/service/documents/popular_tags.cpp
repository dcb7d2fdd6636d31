#include "service/documents/popular_tags.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/logger.h"
#include "common/utf8.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/document.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

// Applied entries of the log are deleted once this many have gathered: one
// write per so many tag changes, not one per call.
constexpr int64_t kForgetEvery = 512;

// Per lower-case key: the documents that carry it (each once, as its
// merged tag list gives it once), and how many of them write it in each
// form.
class TagCounts {
 public:
  // Counts one document's tags in (delta 1) or out (-1).
  void Apply(std::string_view manual_tags, std::string_view ai_tags, int delta) {
    for (std::string& tag : mergedTagList(manual_tags, ai_tags)) {
      std::string key = utf8::ToLower(tag);
      auto it = keys_.find(key);
      if (it == keys_.end()) {
        if (delta < 0) continue;  // nothing counted to take away
        it = keys_.emplace(std::move(key), Entry{}).first;
      } else {
        order_.erase({it->second.docs, it->first});
      }
      Entry& e = it->second;
      e.docs += delta;
      if (int& forms = e.forms[tag]; (forms += delta) <= 0) e.forms.erase(tag);
      if (e.docs <= 0) {
        keys_.erase(it);
        continue;
      }
      order_.emplace(e.docs, it->first);
    }
  }

  // Walks the keys most used first and stops at n: the cost is that of the
  // answer, whatever the number of keys.
  std::vector<std::string> Popular(int min_docs, int n) const {
    std::vector<std::string> out;
    const size_t want = static_cast<size_t>(std::max(0, n));
    const auto kept = [&](const std::string& key) {
      auto it = keys_.find(key);
      return it != keys_.end() && it->second.docs >= min_docs;
    };
    for (const auto& [docs, key] : order_) {
      if (out.size() >= want || docs < min_docs) break;
      if (suffixedVariantOfKept(key, kept)) continue;
      out.push_back(MostUsedForm(key, keys_.at(std::string(key))));
    }
    return out;
  }

 private:
  struct Entry {
    int docs = 0;
    std::map<std::string, int> forms;  // written form -> documents writing it so
  };
  static std::string MostUsedForm(std::string_view key, const Entry& e) {
    auto best = e.forms.begin();
    for (auto it = e.forms.begin(); it != e.forms.end(); ++it) {
      if (it->second > best->second) best = it;
    }
    return best != e.forms.end() ? best->first : std::string(key);
  }
  // Most documents first, equal numbers by key.
  struct ByUse {
    bool operator()(const std::pair<int, std::string_view>& a, const std::pair<int, std::string_view>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };

  std::unordered_map<std::string, Entry> keys_;
  std::set<std::pair<int, std::string_view>, ByUse> order_;  // views of the keys of keys_
};

// A full read of the tags of every row.
Error CountAllTags(Database& db, TagCounts* counts) {
  return ForEachDocTags(db, [&](std::string_view manual, std::string_view ai) { counts->Apply(manual, ai, 1); });
}

// The vault's counts (a slot of its state), up to date with the log up to
// `applied`.
struct PopularTagsCache {
  std::mutex mu;  // guards the members below
  bool built = false;
  TagCounts counts;
  int64_t applied = 0;    // the last entry of the log counted
  int64_t forgotten = 0;  // the entries up to here are deleted, or being so
};

}  // namespace

bool suffixedVariantOfKept(std::string_view key, const std::function<bool(const std::string&)>& kept) {
  size_t i = 0;
  size_t len = 0;
  utf8::DecodeRune(key, &len);
  for (i = len; i < key.size(); i += len) {
    const char32_t r = utf8::DecodeRune(key.substr(i), &len);
    if (r != U' ' && !utf8::IsHan(r)) continue;
    const std::string_view prefix = utf8::TrimSpace(key.substr(0, i));
    if (!prefix.empty() && prefix != key && kept(utf8::ToLower(prefix))) return true;
  }
  return false;
}

std::vector<std::string> popularTags(const VaultSession& session, int min_docs, int n) {
  if (!session.db) return {};
  Database& db = *session.db;
  PopularTagsCache* cache = StateOf<PopularTagsCache>(session);
  // Without a state to keep counts in, or where reads would see writes
  // that may yet be rolled back, the counts are made for this call alone.
  if (cache == nullptr || db.ReadsOnMainConnection()) {
    TagCounts counts;
    if (CountAllTags(db, &counts)) return {};
    return counts.Popular(min_docs, n);
  }
  std::vector<std::string> out;
  int64_t forget = 0;
  {
    std::lock_guard<std::mutex> lock(cache->mu);
    if (!cache->built) {
      // The rows and the log's end as one committed state: every later
      // entry is a change the rows read here do not hold.
      TagCounts counts;
      int64_t last = 0;
      Error err = db.ReadTogether([&]() -> Error {
        Result<int64_t> end = LastDocTagChange(db);
        if (!end.ok()) return end.error();
        last = *end;
        return CountAllTags(db, &counts);
      });
      if (err) return {};
      cache->counts = std::move(counts);
      cache->applied = last;
      cache->built = true;
    } else {
      // An entry is counted with its id, so a read that fails part way
      // leaves the counts at an entry they hold.
      Error err = ForEachDocTagChange(db, cache->applied,
                                      [&](int64_t id, std::string_view manual, std::string_view ai, int delta) {
                                        cache->counts.Apply(manual, ai, delta);
                                        cache->applied = id;
                                      });
      if (err) return {};
    }
    out = cache->counts.Popular(min_docs, n);
    if (cache->applied - cache->forgotten >= kForgetEvery) {
      forget = cache->applied;
      cache->forgotten = forget;
    }
  }
  // The write waits for the database, not the other callers.
  if (forget > 0) {
    if (Error err = ForgetDocTagChanges(db, forget)) QLOG("failed to forget counted tag changes: %v", err);
  }
  return out;
}

}  // namespace qel
