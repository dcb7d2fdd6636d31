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
#include "service/vault/vaultswitch.h"

namespace qel {

namespace {

using GraphClock = std::chrono::steady_clock;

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
  std::shared_ptr<const BuiltGraph> graph;
  uint64_t used = 0;  // g_graph_clock at the last hit or store
};

// Guarded by g_graph_mu (see the header).
std::mutex g_graph_mu;
std::vector<GraphCacheEntry> g_graph_cache;
uint64_t g_graph_clock = 0;

void InstallGraphResetHookOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SetVaultResetHook(VaultResetSlot::kGraphCaches, resetGraphCaches); });
}

std::shared_ptr<const BuiltGraph> CachedGraph(const GraphCacheKey& key, const std::string& version) {
  std::lock_guard<std::mutex> lock(g_graph_mu);
  for (GraphCacheEntry& e : g_graph_cache) {
    if (!(e.key == key)) continue;
    if (e.version != version || GraphClock::now() - e.builtAt >= kGraphCacheLife) return nullptr;
    e.used = ++g_graph_clock;
    return e.graph;
  }
  return nullptr;
}

// Stores the graph of a session that is still the open vault: a close
// moves the generation on before it empties the cache, so a graph of the
// closed vault never outlives the close.
void StoreGraph(const VaultSession& session, const GraphCacheKey& key, std::string version,
                std::shared_ptr<const BuiltGraph> graph) {
  std::lock_guard<std::mutex> lock(g_graph_mu);
  if (!session.Current() || !session.db->IsOpen()) return;
  GraphCacheEntry entry{key, std::move(version), GraphClock::now(), std::move(graph), ++g_graph_clock};
  for (GraphCacheEntry& e : g_graph_cache) {
    if (e.key == key) {
      e = std::move(entry);
      return;
    }
  }
  if (g_graph_cache.size() >= kGraphCacheEntries) {
    g_graph_cache.erase(std::min_element(g_graph_cache.begin(), g_graph_cache.end(),
                                         [](const GraphCacheEntry& a, const GraphCacheEntry& b) {
                                           return a.used < b.used;
                                         }));
  }
  g_graph_cache.push_back(std::move(entry));
}

}  // namespace

Result<std::shared_ptr<const BuiltGraph>> BuildGraph(const VaultSession& session, int days, int maxNodes,
                                                     double semMin, double mergeMin) {
  if (!session.db) return ErrVaultNotOpen();
  InstallGraphResetHookOnce();
  const GraphCacheKey key{days, std::bit_cast<uint64_t>(semMin), maxNodes, std::bit_cast<uint64_t>(mergeMin)};
  Result<std::string> version = GraphDataVersion(*session.db);
  if (version.ok()) {
    if (auto hit = CachedGraph(key, *version)) return hit;
  }
  Result<GraphData> built = buildGraph(session, days, maxNodes, semMin, mergeMin);
  if (!built.ok()) return built.error();
  auto graph = std::make_shared<BuiltGraph>();
  graph->json = GraphDataJSON(*built);
  graph->data = std::move(*built);
  if (version.ok()) StoreGraph(session, key, std::move(*version), graph);
  return std::shared_ptr<const BuiltGraph>(std::move(graph));
}

void resetGraphCaches() {
  {
    std::lock_guard<std::mutex> lock(g_graph_mu);
    g_graph_cache.clear();
  }
  resetTopicCanonCache();
}

void WarmGraphCache(const BootJob& job) {
  const auto started = GraphClock::now();
  Result<std::shared_ptr<const BuiltGraph>> graph = BuildGraph(job.session, 0, 0, 0, 0);
  if (!graph.ok()) {
    QLOG("graph warm-up for %dd window failed: %v", 0, graph.error());
    return;
  }
  QLOG("graph warm-up: cached %dd window in %s", 0,
       FormatDurationMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(GraphClock::now() - started)));
}

}  // namespace qel
