#include "service/documents/recent.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;
using List = std::vector<RecentDoc>;

constexpr auto kStaleAfter = std::chrono::seconds(60);
constexpr std::string_view kRecentRoot = "personal/post/";

// The list of one vault, kept by the vault's owner (service/vault/
// vault_state.h) and gone with it. Who may touch it: the functions of this
// file, under `mu` (recentMu), which is never held during a walk or a
// database lookup. `entries` is null while there is no list.
struct RecentCache {
  std::mutex mu;
  std::shared_ptr<const List> entries;
  Clock::time_point built_at{};
  uint64_t change_count = 0;
  bool refreshing = false;
};

// Tests only.
std::atomic<int64_t> g_clock_offset_ns{0};
std::mutex g_hook_mu;
std::function<void()> g_scan_hook;

Clock::time_point RecentNow() { return Clock::now() + std::chrono::nanoseconds(g_clock_offset_ns.load()); }

TimeValue ModTime(const struct stat& st) {
  using namespace std::chrono;
  return LocalTimeOf(TimeInstant(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

std::string TitleOf(std::string_view rel) {
  std::string name = BaseName(rel);
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

// Depth-first walk of `dir` (vault-relative `rel`), links never followed.
// Returns ENOENT-like failures to the caller, which stops there.
Error Walk(const std::string& dir, const std::string& rel, List* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoError("open " + dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return ErrnoError("readdir " + dir, read_err);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.front() == '.') continue;
    const std::string full = dir + "/" + name;
    const std::string child = rel + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) return ErrnoError("lstat " + full, errno);
      continue;  // a file whose information cannot be read is left out
    }
    if (S_ISDIR(st.st_mode)) {
      if (HoldsVaultData(full)) continue;  // another vault, at rest inside this one
      if (Error err = Walk(full, child, out)) return err;
    } else if (S_ISREG(st.st_mode) && name.ends_with(".md")) {
      out->push_back(RecentDocOf(child, st));
    }
  }
  return Error();
}

bool Newer(const RecentDoc& a, const RecentDoc& b) { return a.ModifiedAt.instant > b.ModifiedAt.instant; }

// Walks and stores, at most twice when patches raced the first walk.
Error RescanRecentDocs(const VaultSession& session, RecentCache& cache) {
  if (!session.vault) return ErrVaultNotOpen();
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t count;
    {
      std::lock_guard<std::mutex> lock(cache.mu);
      count = cache.change_count;
    }
    Result<List> list = scanRecentDocs(session.vault->paths);
    if (!list.ok()) return list.error();
    if (!session.Current()) return Error();  // closed or switched meanwhile
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.change_count == count || attempt == 1) {
      cache.entries = std::make_shared<const List>(std::move(list).value());
      cache.built_at = RecentNow();
      return Error();
    }
  }
  return Error();
}

// The list, rescanned in the background when it is stale and
// synchronously when there is none. Null when there is still none, and for
// a session without an owner, which keeps no list (each look walks the
// folder).
Result<std::shared_ptr<const List>> CachedRecentDocs(const VaultSession& session) {
  RecentCache* kept = StateOf<RecentCache>(session);
  RecentCache walked;  // for a session that keeps no list
  RecentCache& cache = kept ? *kept : walked;
  if (kept) {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.entries) {
      if (RecentNow() - cache.built_at >= kStaleAfter && !cache.refreshing) {
        cache.refreshing = true;
        BackgroundExecutor().Post([session] {
          RecentCache& cache = *StateOf<RecentCache>(session);
          if (Error err = RescanRecentDocs(session, cache)) QLOG("[recent] background rescan failed: %v", err);
          std::lock_guard<std::mutex> lock(cache.mu);
          cache.refreshing = false;
        });
      }
      return cache.entries;
    }
  }
  if (Error err = RescanRecentDocs(session, cache)) return err;
  std::lock_guard<std::mutex> lock(cache.mu);
  return cache.entries;
}

void PatchRecentCache(const VaultSession& session, const std::function<void(List&)>& change) {
  if (!session.Current()) return;
  RecentCache* cache = StateOf<RecentCache>(session);
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> lock(cache->mu);
  ++cache->change_count;
  if (!cache->entries) return;
  auto copy = std::make_shared<List>(*cache->entries);
  change(*copy);
  cache->entries = std::move(copy);
}

void RemoveRecentPath(List& list, std::string_view path) {
  auto it = std::find_if(list.begin(), list.end(), [&](const RecentDoc& d) { return d.RelPath == path; });
  if (it != list.end()) list.erase(it);
}

bool CountsAsRecent(std::string_view path) {
  if (!path.starts_with(kRecentRoot) || !path.ends_with(".md")) return false;
  size_t start = 0;
  while (start < path.size()) {
    if (path[start] == '.') return false;
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string Slashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

Result<List> scanRecentDocs(const VaultPaths& paths) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = g_scan_hook;
  }
  if (hook) hook();
  List out;
  const std::string rel_root = vaultRelOf(paths, paths.PostDir);
  if (rel_root.empty()) return out;
  Error err = Walk(paths.PostDir, rel_root, &out);
  if (err && !IsError(err, kErrNotExist)) return err;
  std::stable_sort(out.begin(), out.end(), Newer);
  return out;
}

RecentDoc RecentDocOf(std::string_view rel, const struct stat& st) {
  return {TitleOf(rel), std::string(rel), ModTime(st)};
}

uint64_t RecentChangeCount(const VaultSession& session) {
  RecentCache* cache = StateOf<RecentCache>(session);
  if (cache == nullptr) return 0;
  std::lock_guard<std::mutex> lock(cache->mu);
  return cache->change_count;
}

void SeedRecentCache(const VaultSession& session, uint64_t count, std::optional<std::vector<RecentDoc>> walked) {
  RecentCache* cache = StateOf<RecentCache>(session);
  if (cache == nullptr || !session.Current()) return;
  if (walked) {
    std::stable_sort(walked->begin(), walked->end(), Newer);
    std::lock_guard<std::mutex> lock(cache->mu);
    if (!session.Current() || cache->entries) return;
    if (cache->change_count == count) {
      cache->entries = std::make_shared<const List>(std::move(*walked));
      cache->built_at = RecentNow();
      return;
    }
  }
  BackgroundExecutor().Post([session] { WarmRecentCache(session); });
}

void WarmRecentCache(const VaultSession& session) {
  RecentCache* cache = StateOf<RecentCache>(session);
  if (cache == nullptr) return;
  if (Error err = RescanRecentDocs(session, *cache)) QLOG("[recent] cache warm-up failed: %v", err);
}

Result<List> ListRecentDocs(const VaultSession& session, int n) {
  Result<std::shared_ptr<const List>> cached = CachedRecentDocs(session);
  if (!cached.ok()) return cached.error();
  List out;
  if (!*cached) return out;
  const List& all = **cached;
  out.assign(all.begin(), all.begin() + std::min<size_t>(all.size(), static_cast<size_t>(std::max(n, 1))));
  if (!session.db) return out;
  for (RecentDoc& d : out) {
    Result<Document> row = FindDocByPath(*session.db, d.RelPath);
    if (row.ok() && !row->Title.empty()) d.Title = row->Title;
  }
  return out;
}

void resetRecentCache() {
  ForEachVaultState([](VaultState& state) {
    RecentCache* cache = state.Find<RecentCache>();
    if (cache == nullptr) return;
    std::lock_guard<std::mutex> lock(cache->mu);
    cache->entries.reset();
    cache->built_at = {};
    ++cache->change_count;
  });
}

void touchRecentDoc(const VaultSession& session, std::string_view rel_path, const TimeValue& mtime) {
  const std::string path = Slashes(rel_path);
  if (!CountsAsRecent(path)) return;
  PatchRecentCache(session, [&](List& list) {
    RemoveRecentPath(list, path);
    // After every entry of an equal or later time.
    auto at = std::partition_point(list.begin(), list.end(),
                                   [&](const RecentDoc& d) { return !(d.ModifiedAt.instant < mtime.instant); });
    list.insert(at, RecentDoc{TitleOf(path), path, mtime});
  });
}

void dropRecentDoc(const VaultSession& session, std::string_view rel_path) {
  const std::string path = Slashes(rel_path);
  PatchRecentCache(session, [&](List& list) { RemoveRecentPath(list, path); });
}

void relocateRecentPaths(const VaultSession& session, std::string_view old_path, std::string_view new_path,
                         bool folder) {
  const std::string from(old_path);
  const std::string to(new_path);
  PatchRecentCache(session, [&](List& list) {
    for (RecentDoc& d : list) {
      if (d.RelPath == from) {
        d.RelPath = to;
        d.Title = TitleOf(to);
      } else if (folder && d.RelPath.size() > from.size() && d.RelPath.starts_with(from) &&
                 d.RelPath[from.size()] == '/') {
        d.RelPath = to + d.RelPath.substr(from.size());
      }
    }
  });
}

TimeValue statMtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return NowLocal();
  return ModTime(st);
}

void AdvanceRecentClockForTest(std::chrono::nanoseconds by) { g_clock_offset_ns += by.count(); }

void SetRecentScanHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_scan_hook = std::move(hook);
}

bool RecentRescanRunningForTest() {
  bool running = false;
  ForEachVaultState([&](VaultState& state) {
    RecentCache* cache = state.Find<RecentCache>();
    if (cache == nullptr) return;
    std::lock_guard<std::mutex> lock(cache->mu);
    running = running || cache->refreshing;
  });
  return running;
}

}  // namespace qel
