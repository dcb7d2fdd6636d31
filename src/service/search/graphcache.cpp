/*
 * Answers graph requests from a per-vault store of finished graphs and builds one only when the
 * store has no usable match. A request is looked up by its raw arguments, then accepted only if
 * the database's version string is unchanged and the entry is young enough. The store's lock is
 * taken for the lookup and again for the store, not during the build, so two callers may build the
 * same graph at once and the later one replaces the entry. The boot warm-up goes through the same
 * path.
 */
#include "service/search/graphcache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/logger.h"
#include "common/timefmt.h"
#include "models/db.h"
#include "models/graph.h"
#include "service/search/topiccanon.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using GraphClock = std::chrono::steady_clock;

// Counted from the store, and hits do not extend it: an entry hit at 599 s is still refused at 600
// s.
constexpr auto kGraphCacheLife = std::chrono::seconds(600);
constexpr size_t kGraphCacheEntries = 16;

// The arguments of BuildGraph exactly as passed (the floats by their bits:
// 0 and 0.3 are two keys, and so are max 0 and max 200).
struct GraphCacheKey {
  int days = 0;
  uint64_t semMin = 0;
  int maxNodes = 0;
  uint64_t mergeMin = 0;
  bool operator==(const GraphCacheKey&) const = default;
};

struct GraphCacheEntry {
  GraphCacheKey key;
  std::string version;
  GraphClock::time_point builtAt;
  // Shared, so a caller's graph outlives the entry's replacement or eviction.
  std::shared_ptr<const BuiltGraph> graph;
  uint64_t used = 0;  // `clock` at the last hit or store
};

// The graphs of one vault, kept by the vault's owner
// (service/vault/vault_state.h); guarded by `mu` (see the header).
struct GraphCache {
  std::mutex mu;
  std::vector<GraphCacheEntry> entries;
  uint64_t clock = 0;
};

std::shared_ptr<const BuiltGraph> CachedGraph(const VaultSession& session, const GraphCacheKey& key,
                                              const std::string& version) {
  GraphCache* cache = StateOf<GraphCache>(session);
  if (cache == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(cache->mu);
  for (GraphCacheEntry& e : cache->entries) {
    if (!(e.key == key)) continue;
    // Keys are unique in the list, so a stale match ends the search. The entry stays until
    // StoreGraph overwrites it or evicts it.
    if (e.version != version || GraphClock::now() - e.builtAt >= kGraphCacheLife) return nullptr;
    e.used = ++cache->clock;
    return e.graph;
  }
  return nullptr;
}

// Stores the graph of a session that is still the open vault (a graph built
// while its vault closed has no one to serve).
void StoreGraph(const VaultSession& session, const GraphCacheKey& key, std::string version,
                std::shared_ptr<const BuiltGraph> graph) {
  GraphCache* cache = StateOf<GraphCache>(session);
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> lock(cache->mu);
  if (!session.Current() || !session.db->IsOpen()) return;
  std::vector<GraphCacheEntry>& entries = cache->entries;
  GraphCacheEntry entry{key, std::move(version), GraphClock::now(), std::move(graph), ++cache->clock};
  for (GraphCacheEntry& e : entries) {
    if (e.key == key) {
      e = std::move(entry);
      return;
    }
  }
  // Reached only for a new key: with 16 entries held, the one with the lowest `used` goes, so the
  // size never passes 16.
  if (entries.size() >= kGraphCacheEntries) {
    entries.erase(std::min_element(entries.begin(), entries.end(),
                                   [](const GraphCacheEntry& a, const GraphCacheEntry& b) { return a.used < b.used; }));
  }
  entries.push_back(std::move(entry));
}

}  // namespace

Result<std::shared_ptr<const BuiltGraph>> BuildGraph(const VaultSession& session, int days, int maxNodes, double semMin,
                                                     double mergeMin) {
  if (!session.db) return ErrVaultNotOpen();
  const GraphCacheKey key{days, std::bit_cast<uint64_t>(semMin), maxNodes, std::bit_cast<uint64_t>(mergeMin)};
  // Read before the build: if the version moves on meanwhile, the graph is stored under the old
  // one and the next lookup misses. If this read fails, the graph is still built but neither
  // looked up nor stored.
  Result<std::string> version = GraphDataVersion(*session.db);
  if (version.ok()) {
    if (auto hit = CachedGraph(session, key, *version)) return hit;
  }
  Result<GraphData> built = buildGraph(session, days, maxNodes, semMin, mergeMin);
  if (!built.ok()) return built.error();
  auto graph = std::make_shared<BuiltGraph>();
  // Must come before the move below, which empties *built.
  graph->json = GraphDataJSON(*built);
  graph->data = std::move(*built);
  if (version.ok()) StoreGraph(session, key, std::move(*version), graph);
  return std::shared_ptr<const BuiltGraph>(std::move(graph));
}

void WarmGraphCache(const BootJob& job) {
  const auto started = GraphClock::now();
  // Fills only the key of four zeros; a request for 200 nodes, though it means the same, still
  // builds its own.
  Result<std::shared_ptr<const BuiltGraph>> graph = BuildGraph(job.session, 0, 0, 0, 0);
  if (!graph.ok()) {
    QLOG("graph warm-up for %dd window failed: %v", 0, graph.error());
    return;
  }
  QLOG("graph warm-up: cached %dd window in %s", 0,
       FormatDurationMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(GraphClock::now() - started)));
}

}  // namespace qel
