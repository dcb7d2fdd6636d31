#include "service/documents/recent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/tree_walk.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "models/document.h"
#include "service/documents/docpath.h"
#include "service/documents/recent_test_util.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;
using List = std::vector<RecentDoc>;

constexpr auto kStaleAfter = std::chrono::seconds(60);
constexpr std::string_view kRecentRoot = "personal/post/";

std::string TitleOf(std::string_view rel) {
  std::string name = BaseName(rel);
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

// The list, patched in place: every entry by its path, and the order of
// the entries by time, newest first. A patch costs a few steps of each
// (logarithmic in the length of the list), a folder's relocation one step
// per entry below it; nothing copies the list. Entries of equal times keep
// the order in which they came: the walk's, then that of the touches.
// An entry's title is its file name without ".md", made when it is read.
class RecentIndex {
 public:
  // `walked` newest first.
  explicit RecentIndex(List walked) {
    for (RecentDoc& d : walked) {
      auto [it, added] = by_path_.try_emplace(std::move(d.RelPath), Entry{d.ModifiedAt, next_seq_});
      if (!added) continue;
      by_time_.emplace_hint(by_time_.end(), Key{d.ModifiedAt.instant, next_seq_++}, it);
    }
  }

  // Puts `path` after every entry of an equal or later time.
  void Touch(const std::string& path, const TimeValue& at) {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) {
      it = by_path_.try_emplace(path).first;
    } else {
      by_time_.erase(KeyOf(*it));
    }
    it->second = Entry{at, next_seq_++};
    by_time_.emplace(KeyOf(*it), it);
  }

  void Drop(std::string_view path) {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    by_time_.erase(KeyOf(*it));
    by_path_.erase(it);
  }

  // The entry of `from` becomes that of `to`, and with `folder` every entry
  // below the folder `from` moves below `to`; all keep their places.
  void Relocate(const std::string& from, const std::string& to, bool folder) {
    std::vector<ByPath::node_type> moved;
    if (auto it = by_path_.find(from); it != by_path_.end()) {
      moved.push_back(by_path_.extract(it));
      moved.back().key() = to;
    }
    if (folder) {
      const std::string prefix = from + "/";
      for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix);) {
        auto next = std::next(it);
        moved.push_back(by_path_.extract(it));
        moved.back().key() = to + moved.back().key().substr(from.size());
        it = next;
      }
    }
    for (ByPath::node_type& node : moved) {
      const Key key{node.mapped().at.instant, node.mapped().seq};
      Drop(node.key());  // an entry the relocation put something in place of
      auto inserted = by_path_.insert(std::move(node));
      by_time_.find(key)->second = inserted.position;
    }
  }

  // The first `n` entries.
  List Head(size_t n) const {
    List out;
    out.reserve(std::min(n, by_time_.size()));
    for (auto it = by_time_.begin(); it != by_time_.end() && out.size() < n; ++it) {
      const auto& [path, entry] = *it->second;
      out.push_back(RecentDoc{TitleOf(path), path, entry.at});
    }
    return out;
  }

 private:
  struct Entry {
    TimeValue at;
    uint64_t seq = 0;  // the order among equal times
  };
  using ByPath = std::map<std::string, Entry, std::less<>>;
  struct Key {
    TimeInstant at;
    uint64_t seq;
  };
  struct NewerFirst {
    bool operator()(const Key& a, const Key& b) const { return a.at != b.at ? a.at > b.at : a.seq < b.seq; }
  };

  static Key KeyOf(const ByPath::value_type& e) { return Key{e.second.at.instant, e.second.seq}; }

  ByPath by_path_;
  std::map<Key, ByPath::iterator, NewerFirst> by_time_;
  uint64_t next_seq_ = 0;
};

// The list of one vault, kept by the vault's owner (service/vault/
// vault_state.h) and gone with it. Who may touch it: the functions of this
// file, under `mu` (recentMu), which is never held during a walk, a
// database lookup or the building or freeing of a whole list. `entries` is
// null while there is no list.
struct RecentCache {
  std::mutex mu;
  std::unique_ptr<RecentIndex> entries;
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

// Depth-first walk of `dir` (vault-relative `rel`), links never followed.
// Returns ENOENT-like failures to the caller, which stops there.
Error Walk(const std::string& dir, const std::string& rel, List* out) {
  Error failed;
  WalkOptions options;
  options.skip_vaults = true;
  Error err = WalkTree(dir, options, [&](const WalkEntry& e) {
    if (e.type != DT_REG || !e.name.ends_with(".md")) return WalkNext::kGoOn;
    struct stat st;
    if (int r = CurrentFileSystem().fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW); r < 0) {
      if (r != -ENOENT) return WalkNext::kGoOn;  // a file whose information cannot be read is left out
      failed = ErrnoError("lstat " + e.full, -r);
      return WalkNext::kStop;
    }
    if (S_ISREG(st.st_mode)) out->push_back(RecentDocOf(rel + "/" + e.rel, st));
    return WalkNext::kGoOn;
  });
  return err ? err : failed;
}

bool Newer(const RecentDoc& a, const RecentDoc& b) { return a.ModifiedAt.instant > b.ModifiedAt.instant; }

// Stores `fresh` as the list; the list it replaces is freed after the
// lock is let go.
void StoreLocked(RecentCache& cache, std::unique_ptr<RecentIndex>& fresh) {
  cache.entries.swap(fresh);
  cache.built_at = RecentNow();
}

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
    auto fresh = std::make_unique<RecentIndex>(std::move(list).value());
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.change_count == count || attempt == 1) {
      StoreLocked(cache, fresh);
      return Error();
    }
  }
  return Error();
}

// The first `n` entries of the list, rescanned in the background when it
// is stale; nullopt when there is no list.
std::optional<List> CachedHead(const VaultSession& session, RecentCache& cache, size_t n) {
  std::lock_guard<std::mutex> lock(cache.mu);
  if (!cache.entries) return std::nullopt;
  if (RecentNow() - cache.built_at >= kStaleAfter && !cache.refreshing) {
    cache.refreshing = true;
    BackgroundExecutor().Post([session] {
      RecentCache& cache = *StateOf<RecentCache>(session);
      if (Error err = RescanRecentDocs(session, cache)) QLOG("[recent] background rescan failed: %v", err);
      std::lock_guard<std::mutex> lock(cache.mu);
      cache.refreshing = false;
    });
  }
  return cache.entries->Head(n);
}

// The first `n` entries, walking the post folder first when there is no
// list; a session without an owner keeps none (each look walks the folder).
Result<List> RecentHead(const VaultSession& session, size_t n) {
  RecentCache* kept = StateOf<RecentCache>(session);
  if (kept == nullptr) {
    if (!session.vault) return ErrVaultNotOpen();
    Result<List> list = scanRecentDocs(session.vault->paths);
    if (!list.ok()) return list.error();
    if (list->size() > n) list->resize(n);
    return list;
  }
  if (std::optional<List> head = CachedHead(session, *kept, n)) return std::move(*head);
  if (Error err = RescanRecentDocs(session, *kept)) return err;
  std::lock_guard<std::mutex> lock(kept->mu);
  return kept->entries ? kept->entries->Head(n) : List();
}

void PatchRecentCache(const VaultSession& session, const std::function<void(RecentIndex&)>& change) {
  if (!session.Current()) return;
  RecentCache* cache = StateOf<RecentCache>(session);
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> lock(cache->mu);
  ++cache->change_count;
  if (cache->entries) change(*cache->entries);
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
    auto fresh = std::make_unique<RecentIndex>(std::move(*walked));
    std::lock_guard<std::mutex> lock(cache->mu);
    if (!session.Current() || cache->entries) return;
    if (cache->change_count == count) {
      StoreLocked(*cache, fresh);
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
  Result<List> out = RecentHead(session, static_cast<size_t>(std::max(n, 1)));
  if (!out.ok() || !session.db) return out;
  for (RecentDoc& d : *out) {
    Result<Document> row = FindDocByPath(*session.db, d.RelPath);
    if (row.ok() && !row->Title.empty()) d.Title = row->Title;
  }
  return out;
}

void touchRecentDoc(const VaultSession& session, std::string_view rel_path, const TimeValue& mtime) {
  const std::string path = Slashes(rel_path);
  if (!CountsAsRecent(path)) return;
  PatchRecentCache(session, [&](RecentIndex& list) { list.Touch(path, mtime); });
}

void dropRecentDoc(const VaultSession& session, std::string_view rel_path) {
  const std::string path = Slashes(rel_path);
  PatchRecentCache(session, [&](RecentIndex& list) { list.Drop(path); });
}

void relocateRecentPaths(const VaultSession& session, std::string_view old_path, std::string_view new_path,
                         bool folder) {
  const std::string from(old_path);
  const std::string to(new_path);
  PatchRecentCache(session, [&](RecentIndex& list) { list.Relocate(from, to, folder); });
}

TimeValue statMtimeOf(const std::string& path) {
  struct stat st;
  if (CurrentFileSystem().stat(path, &st) != 0) return NowLocal();
  return ModTime(st);
}

void AdvanceRecentClockForTest(std::chrono::nanoseconds by) { g_clock_offset_ns += by.count(); }

void SetRecentScanHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_scan_hook = std::move(hook);
}

bool RecentRescanRunningForTest(const VaultSession& session) {
  RecentCache* cache = session.state ? session.state->Find<RecentCache>() : nullptr;
  if (cache == nullptr) return false;
  std::lock_guard<std::mutex> lock(cache->mu);
  return cache->refreshing;
}

}  // namespace qel
