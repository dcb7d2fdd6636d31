#include "service/search/topiccanon.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/format.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "models/document.h"
#include "service/documents/document.h"
#include "service/search/pairsim.h"
#include "service/search/vectorcache.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

constexpr double kDefaultMergeMin = 0.87;
constexpr size_t kCanonCacheEntries = 16;
constexpr size_t kSemanticNeighbours = 2;

// The canonicalisation cache of one vault, kept by the vault's owner
// (service/vault/vault_state.h). Guarded by `mu`, which is held only to
// look up, store or clear; the maps of an entry are shared and never
// changed. Keyed by the bits of the requested minimum, so that each value
// (0, -1, each threshold) is an entry of its own.
struct CanonCacheEntry {
  uint64_t key = 0;
  std::string fp;
  TopicCanon canon;
  uint64_t used = 0;  // `clock` at the last lookup or store
};
struct CanonCache {
  std::mutex mu;
  std::vector<CanonCacheEntry> entries;
  uint64_t clock = 0;
};

uint64_t CanonKeyOf(double mergeMin) { return std::bit_cast<uint64_t>(mergeMin); }

std::optional<TopicCanon> CachedCanon(const VaultSession& session, uint64_t key, const std::string& fp) {
  CanonCache* cache = StateOf<CanonCache>(session);
  if (cache == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(cache->mu);
  for (CanonCacheEntry& e : cache->entries) {
    if (e.key != key) continue;
    if (e.fp != fp) return std::nullopt;
    e.used = ++cache->clock;
    return e.canon;
  }
  return std::nullopt;
}

// Stores the entry of a session that is still the open vault (a build that
// outlived its vault has no one to serve).
void StoreCanon(const VaultSession& session, uint64_t key, std::string fp, const TopicCanon& canon) {
  CanonCache* cache = StateOf<CanonCache>(session);
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> lock(cache->mu);
  if (!session.Current() || !session.db->IsOpen()) return;
  std::vector<CanonCacheEntry>& entries = cache->entries;
  const uint64_t now = ++cache->clock;
  for (CanonCacheEntry& e : entries) {
    if (e.key == key) {
      e = CanonCacheEntry{key, std::move(fp), canon, now};
      return;
    }
  }
  if (entries.size() >= kCanonCacheEntries) {
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const CanonCacheEntry& a, const CanonCacheEntry& b) { return a.used < b.used; });
    entries.erase(oldest);
  }
  entries.push_back(CanonCacheEntry{key, std::move(fp), canon, now});
}

// Union-find over term positions; find halves the path as it goes.
struct TermForest {
  std::vector<size_t> parent;
  explicit TermForest(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t{0}); }
  size_t Find(size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  // The root of a goes under the root of b.
  void Join(size_t a, size_t b) {
    a = Find(a);
    b = Find(b);
    if (a != b) parent[a] = b;
  }
};

// The AI tags of every document: how many documents carry each lower-case
// tag, and the first written form met (documents in id order).
struct TagStats {
  std::unordered_map<std::string, int> docs;
  std::unordered_map<std::string, std::string> written;
};

TagStats ReadTagStats(Database& db) {
  TagStats stats;
  Result<std::vector<Document>> docs = ListAllDocs(db);
  if (!docs.ok()) return stats;
  for (const Document& d : *docs) {
    std::unordered_set<std::string> seen;
    for (const std::string& tag : splitTags(d.Tags)) {
      std::string key = utf8::ToLower(tag);
      stats.written.try_emplace(key, tag);
      if (seen.insert(key).second) ++stats.docs[key];
    }
  }
  return stats;
}

// Whether member c beats the current choice b as its group's representative.
bool BetterRepresentative(const std::string& c, const std::string& b, const std::set<std::string>& canonical,
                          const TagStats& stats) {
  const bool c_canon = canonical.count(c) > 0, b_canon = canonical.count(b) > 0;
  if (c_canon != b_canon) return c_canon;
  auto count = [&](const std::string& t) {
    auto it = stats.docs.find(t);
    return it == stats.docs.end() ? 0 : it->second;
  };
  const int cc = count(c), bc = count(b);
  if (cc != bc) return cc > bc;
  const size_t cl = utf8::RuneCount(c), bl = utf8::RuneCount(b);
  if (cl != bl) return cl < bl;
  return c < b;
}

// The unordered pair of two texts as one sortable text: smaller, a zero
// byte, larger.
std::string PairText(const std::string& a, const std::string& b) {
  return a < b ? a + '\0' + b : b + '\0' + a;
}

std::vector<GraphLink> PairLinks(const std::map<std::string, int>& counts, const char* kind) {
  std::vector<GraphLink> out;
  for (const auto& [pair, count] : counts) {
    const size_t cut = pair.find('\0');
    out.push_back(GraphLink{"topic:" + pair.substr(0, cut), "topic:" + pair.substr(cut + 1), kind, count});
  }
  return out;
}

std::string NormalizedDocPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

std::string topicCanonFP(int64_t vectors, int64_t newest_vector_ns, int64_t synonyms, int64_t newest_synonym_ns,
                         double mergeMin) {
  return Sprintf("%d:%d:%d:%d:%.4f", vectors, newest_vector_ns, synonyms, newest_synonym_ns, mergeMin);
}

TopicCanon buildTopicCanon(const VaultSession& session, double mergeMin) {
  TopicCanon result;
  result.gate = mergeMin == 0 ? kDefaultMergeMin : (mergeMin > 0 ? mergeMin : 0);
  Database& db = *session.db;

  // The fingerprint first: the vectors themselves are read only when the
  // cached maps are out of date.
  // A failed read merges nothing and is not cached: the next build reads
  // again.
  const auto skipped = [&](const Error& err) {
    QLOG("[graph] topic merging skipped: %v", err);
    return result;
  };
  Result<TopicVectorStamp> stamp_or = ReadTopicVectorStamp(db);
  if (!stamp_or.ok()) return skipped(stamp_or.error());
  Result<std::vector<SynonymMap>> synonyms_or = ListSynonymMap(db);
  if (!synonyms_or.ok()) return skipped(synonyms_or.error());
  const TopicVectorStamp& stamp = *stamp_or;
  const std::vector<SynonymMap>& synonyms = *synonyms_or;
  int64_t syn_newest = 0;
  for (const SynonymMap& s : synonyms) syn_newest = std::max(syn_newest, UnixNano(s.CreatedAt));
  std::string fp = topicCanonFP(stamp.rows, stamp.newest_ns, static_cast<int64_t>(synonyms.size()), syn_newest, mergeMin);
  const uint64_t key = CanonKeyOf(mergeMin);
  if (std::optional<TopicCanon> hit = CachedCanon(session, key, fp)) return *hit;

  std::map<std::string, std::vector<float>> vectors;
  if (Error err = ForEachTopicVector(db, [&](std::string_view term, std::string_view blob) {
        if (blob.size() >= 4) vectors[std::string(term)] = DecodeVector(blob);
        return Error();
      })) {
    return skipped(err);
  }
  std::vector<std::pair<std::string, std::string>> pairs;  // term -> canonical term
  std::set<std::string> canonical;
  for (const SynonymMap& s : synonyms) {
    if (s.CanonicalKey.empty() || s.CanonicalKey == s.TermKey) continue;
    pairs.emplace_back(s.TermKey, s.CanonicalKey);
    canonical.insert(s.CanonicalKey);
  }
  if (pairs.empty() && (result.gate == 0 || vectors.size() < 2)) {
    StoreCanon(session, key, std::move(fp), result);
    return result;
  }

  std::set<std::string> term_set(canonical);
  for (const auto& [term, v] : vectors) term_set.insert(term);
  for (const auto& [term, to] : pairs) term_set.insert(term);
  const std::vector<std::string> terms(term_set.begin(), term_set.end());
  auto position = [&](const std::string& t) {
    return static_cast<size_t>(std::lower_bound(terms.begin(), terms.end(), t) - terms.begin());
  };
  TermForest forest(terms.size());
  for (const auto& [term, to] : pairs) forest.Join(position(term), position(to));
  if (result.gate > 0) {
    std::vector<size_t> at;  // position of each vector's term
    VectorViews list;
    for (const auto& [term, v] : vectors) {
      at.push_back(position(term));
      list.emplace_back(v);
    }
    for (const SimilarPair& p : similarPairs(list, result.gate)) forest.Join(at[p.a], at[p.b]);
  }

  std::map<size_t, std::vector<size_t>> groups;  // root -> members in ascending order
  for (size_t i = 0; i < terms.size(); ++i) groups[forest.Find(i)].push_back(i);
  const TagStats stats = ReadTagStats(db);
  auto canon = std::make_shared<TermMap>();
  auto display = std::make_shared<TermMap>();
  for (const auto& [root, members] : groups) {
    if (members.size() < 2) continue;
    const std::string* rep = &terms[members[0]];
    for (size_t k = 1; k < members.size(); ++k) {
      if (BetterRepresentative(terms[members[k]], *rep, canonical, stats)) rep = &terms[members[k]];
    }
    for (size_t m : members) {
      if (terms[m] != *rep) (*canon)[terms[m]] = *rep;
    }
    auto written = stats.written.find(*rep);
    (*display)[*rep] = written != stats.written.end() ? written->second : *rep;
  }
  result.canon = std::move(canon);
  result.display = std::move(display);
  StoreCanon(session, key, std::move(fp), result);
  return result;
}

std::vector<GraphLink> refTopicBridges(const DocTopics& topics, const std::vector<ResolvedLink>& links) {
  std::map<std::string, int> counts;
  for (const ResolvedLink& link : links) {
    auto src = topics.find(NormalizedDocPath(link.SrcRel));
    auto dst = topics.find(NormalizedDocPath(link.TargetRel));
    if (src == topics.end() || dst == topics.end() || src->second.empty() || dst->second.empty()) continue;
    const std::string& a = src->second.back();
    const std::string& b = dst->second.back();
    if (a != b) ++counts[PairText(a, b)];
  }
  return PairLinks(counts, "ref");
}

double semanticBridgeMinFor(int n) {
  if (n <= 15) return 0.5;
  if (n >= 205) return 0.72;
  return 0.5 + 0.22 * (std::log2(n) - std::log2(15.0)) / (std::log2(205.0) - std::log2(15.0));
}

SemanticBridges semanticTopicBridges(const DocTopics& topics, const std::unordered_map<std::string, uint64_t>& ids,
                                     const std::map<uint64_t, std::vector<float>>& centroids, double semMin) {
  SemanticBridges out;
  if (topics.size() < 2 || centroids.empty()) {
    out.threshold = semMin > 0 ? semMin : semanticBridgeMinFor(0);
    return out;
  }
  std::vector<std::string> paths;  // the documents with a centroid, ascending
  VectorViews vectors;
  for (const auto& [path, keys] : topics) {
    if (keys.empty()) continue;
    auto id = ids.find(path);
    if (id == ids.end()) continue;
    auto c = centroids.find(id->second);
    if (c == centroids.end() || c->second.empty()) continue;
    paths.push_back(path);
    vectors.emplace_back(c->second);
  }
  out.bridgeDocs = static_cast<int>(paths.size());
  out.threshold = semMin > 0 ? semMin : semanticBridgeMinFor(out.bridgeDocs);

  // Paths are ascending, so a smaller position is a smaller path.
  const std::set<std::pair<size_t, size_t>> chosen =
      closestPairs(vectors, out.threshold, kSemanticNeighbours);
  // (smaller, larger) in position order is the order of smaller + "\0" +
  // larger: no path is a prefix of another followed by a zero byte.
  for (const auto& [a, b] : chosen) {
    const std::string& ka = topics.at(paths[a]).front();
    const std::string& kb = topics.at(paths[b]).front();
    if (ka == kb) continue;
    out.links.push_back(GraphLink{"topic:" + ka, "topic:" + kb, "semantic", 1});
  }
  return out;
}

}  // namespace qel
