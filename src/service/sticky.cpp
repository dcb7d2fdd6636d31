#include "service/sticky.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/sticky_post.h"
#include "service/vaultswitch.h"

namespace qel {

const Error ErrStickyNotFound = catalog::NewError("service.error.sticky_note_does_not_exist_803f42");
const Error ErrStickyChanged = catalog::NewError("service.error.the_sticky_note_has_changed_d96a09");

namespace {

// One card file as last read or written.
struct DiskEntry {
  std::string raw;
  Sticky card;  // card.ID is the id as spelled in the file name; card.Seq the entry's seq
  // raw is known to be SerializeSticky(card) (it was written so, or found
  // so): a card equal to `card` then needs no serialising to be compared.
  bool canonical = false;
  // The save that last found this card in its post (see SaveStickies).
  uint64_t posted_in = 0;
  // IsSanitizedSticky(card): a post of the same content needs no sanitising.
  bool clean = false;
};
// By lower-case id: the loader keeps no two ids that differ only in case,
// and no operation adds one, so the key names one file.
using StickyCache = std::unordered_map<std::string, DiskEntry>;

// stickyMu: held by every wall and card operation from start to end (file
// reads and writes included); guards g_cache and g_save_round. No other
// lock is taken while it is held. g_cache: the card files of the open
// vault's sticky folder; nullopt = not loaded.
std::mutex g_sticky_mu;
std::optional<StickyCache> g_cache;
uint64_t g_save_round = 0;

// A stored card that a card of the last post stood as (posted as it is
// stored, not rewritten by that save), with what the save used of it.
struct StoodCard {
  DiskEntry* entry = nullptr;  // null: the card did not stand as its stored card
  int64_t seq = 0;
  int64_t ai_rev = 0;
};
// Guarded by g_sticky_mu. g_post_memo: what binding the last posted body
// kept (models/sticky_post.h). g_stood: for each card of the last save
// through SaveStickyPost (post order), the stored card it stood as; valid
// while no other operation has changed the cache since (every change to
// g_cache outside that save clears it).
StickyPostMemo g_post_memo;
std::vector<StoodCard> g_stood;
// Counts the times g_cache was dropped or read afresh (its entries then
// are other objects).
uint64_t g_cache_epoch = 0;

// Drops the cache; the caller holds the sticky lock.
void DropStickyCacheLocked() {
  g_cache.reset();
  g_stood.clear();
  ++g_cache_epoch;
}

// The vault close drops the cache; installed at the first operation, the
// first time there is anything to drop.
void InstallResetHookOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SetVaultResetHook(VaultResetSlot::kStickyCache, ResetStickyCache); });
}

// Takes the sticky lock for one operation.
std::unique_lock<std::mutex> LockSticky() {
  InstallResetHookOnce();
  return std::unique_lock<std::mutex>(g_sticky_mu);
}

Error EmptyTextError() { return catalog::NewError("service.error.sticky_note_content_is_empty_d877b6"); }

// One card file as the parallel read of the folder left it.
struct CardFile {
  bool not_a_card = false;  // a folder or symbolic link after all
  Result<std::string> bytes = std::string();
  std::optional<Sticky> card;  // parsed, when the id is valid
  bool clean = false;          // IsSanitizedSticky(*card)
  bool unchanged = false;      // the bytes of the earlier cache's entry: not parsed
};

// `earlier`: the cache being replaced, or null; only read.
CardFile ReadCardFile(const std::string& dir, const std::string& name, bool regular, const StickyCache* earlier) {
  CardFile f;
  const std::string path = dir + "/" + name;
  struct stat st;
  if (!regular && (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    f.not_a_card = true;
    return f;
  }
  f.bytes = ReadFile(path, kMaxStickyFileSize);
  const std::string id = name.substr(0, name.size() - 3);
  if (!f.bytes.ok() || !ValidStickyID(id)) return f;
  if (earlier != nullptr) {
    auto it = earlier->find(LowerStickyID(id));
    if (it != earlier->end() && it->second.card.ID == id && it->second.raw == *f.bytes) {
      f.unchanged = true;
      return f;
    }
  }
  f.card = ParseStickyFile(id, *f.bytes);
  if (f.card) f.clean = IsSanitizedSticky(*f.card);
  return f;
}

// Runs fn(0) .. fn(n - 1) on up to four threads, this one included; each
// call touches only its own slot of the caller's data.
template <typename Fn>
void ForEachIndexInParallel(size_t n, Fn fn) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 256;  // fewer items are not worth a thread
  const size_t threads = std::min(kThreads, std::max<size_t>(1, n / kPerThread));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

// Reads the sticky folder into the cache. A file whose bytes are those of
// its entry keeps that entry (the same object: what points at it stays
// good); the rest are parsed afresh. Files that are unreadable,
// malformed, named by an id the wall cannot keep (invalid, or equal to an
// earlier file's ignoring case), or past the 5000th are skipped, logged and
// left alone; no save ever rewrites or removes them.
Result<std::vector<Sticky>> LoadStickyDisk() {
  const std::string dir = StickyDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) {
      g_stood.clear();
      ++g_cache_epoch;
      g_cache = StickyCache{};
      return std::vector<Sticky>{};
    }
    Error err = ErrnoError("open " + dir, errno);
    DropStickyCacheLocked();
    return Errorf("read sticky dir: %w", err);
  }
  // Names with whether the folder entry already says it is a plain file.
  std::vector<std::pair<std::string, bool>> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(".") || !name.ends_with(".md")) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;  // folders, links
    names.emplace_back(std::string(name), e->d_type == DT_REG);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  // The files are read and parsed on a few threads (most of the time is
  // the opening and reading of thousands of small files); what is kept is
  // then decided in name order, as one thread would.
  StickyCache earlier;
  if (g_cache) earlier = std::move(*g_cache);
  std::vector<CardFile> files(names.size());
  ForEachIndexInParallel(names.size(), [&](size_t i) {
    files[i] = ReadCardFile(dir, names[i].first, names[i].second, earlier.empty() ? nullptr : &earlier);
  });

  const size_t earlier_count = earlier.size();
  size_t kept = 0;  // entries carried over from `earlier`
  StickyCache cache;
  cache.reserve(names.size());
  std::vector<Sticky> cards;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i].first;
    CardFile& f = files[i];
    if (f.not_a_card) continue;  // folders and symbolic links
    if (cards.size() >= kMaxStickies) {
      QLOG("[sticky] wall exceeds %d cards, ignoring the rest", kMaxStickies);
      break;
    }
    if (!f.bytes.ok()) {
      QLOG("[sticky] skip unreadable card %s: %v", name, f.bytes.error());
      continue;
    }
    const std::string id = name.substr(0, name.size() - 3);
    if (!ValidStickyID(id) || cache.count(LowerStickyID(id))) {
      QLOG("[sticky] skip card %s (invalid or case-colliding id), left untouched on disk", name);
      continue;
    }
    if (f.unchanged) {
      auto node = earlier.extract(LowerStickyID(id));
      cards.push_back(node.mapped().card);
      cache.insert(std::move(node));
      ++kept;
      continue;
    }
    if (!f.card) {
      QLOG("[sticky] skip malformed card %s (bad frontmatter), left untouched on disk", name);
      continue;
    }
    cards.push_back(*f.card);
    cache.emplace(LowerStickyID(id), DiskEntry{std::move(*f.bytes), std::move(*f.card), false, 0, f.clean});
  }
  // The same entries as before, and no other: nothing that points at them
  // has to forget them.
  if (kept != earlier_count || cache.size() != kept) {
    g_stood.clear();
    ++g_cache_epoch;
  }
  g_cache = std::move(cache);
  return cards;
}

// Legacy check, then the cache when it is absent.
Error PrimeStickyDiskLocked() {
  if (Error err = sticky_internal::EnsureStickyMigrated()) return err;
  if (!g_cache) {
    Result<std::vector<Sticky>> loaded = LoadStickyDisk();
    if (!loaded.ok()) return loaded.error();
  }
  return Error();
}

// The card of that id ignoring case (the cache holds no two such ids, so
// an exact match is this one too).
DiskEntry* LookupStickyLocked(std::string_view id) {
  auto it = g_cache->find(LowerStickyID(id));
  return it == g_cache->end() ? nullptr : &it->second;
}

Error PutStickyLocked(const Sticky& card) {
  const std::string dir = StickyDir();
  if (Error err = EnsureDir(dir, 0755)) {
    DropStickyCacheLocked();
    return Errorf("create sticky dir: %w", err);
  }
  std::string bytes = SerializeSticky(card);
  if (Error err = WriteStickyFile(dir, card.ID, bytes)) {
    DropStickyCacheLocked();
    return err;
  }
  g_stood.clear();
  (*g_cache)[LowerStickyID(card.ID)] = DiskEntry{std::move(bytes), card, true, 0, IsSanitizedSticky(card)};
  return Error();
}

// One card of a posted wall: a stored card posted as it is stands as its
// cache entry (no copy); any other card as its sanitised copy.
struct WallCard {
  DiskEntry* stored = nullptr;  // the stored card of this id, if any
  Sticky* card = nullptr;       // the sanitised card; null: stored->card
  int64_t seq = -1;
  int64_t stored_seq = -1;  // stored->card.Seq, as this save found it
  int64_t ai_rev = 0;       // stored->card.AIRev, where card is null
};

struct StickyWrite {
  std::string data;
  const Sticky* card;
  std::string key;  // lower-case id
};

}  // namespace

namespace sticky_internal {
void DropCacheLocked() { DropStickyCacheLocked(); }
}  // namespace sticky_internal

void ResetStickyCache() {
  std::lock_guard<std::mutex> reset_lock(g_sticky_mu);
  DropStickyCacheLocked();
  g_post_memo = StickyPostMemo();
}

Result<std::vector<Sticky>> LoadStickies() {
  auto lock = LockSticky();
  if (Error err = sticky_internal::EnsureStickyMigrated()) return err;
  Result<std::vector<Sticky>> cards = LoadStickyDisk();
  if (!cards.ok()) return cards;
  auto key = [](int64_t seq) { return seq < 0 ? INT64_MAX : seq; };
  std::stable_sort(cards->begin(), cards->end(), [&](const Sticky& a, const Sticky& b) {
    if (key(a.Seq) != key(b.Seq)) return key(a.Seq) < key(b.Seq);
    if (a.Created != b.Created) return a.Created < b.Created;
    return a.ID < b.ID;
  });
  return cards;
}

namespace {

// The save of a posted wall (see SaveStickies); the caller holds the sticky
// lock. With `same_as` (what binding the post found it repeats of the last
// one), a card that repeats a card of the last post which stood as its
// stored card stands as it again without a compare, and g_stood then tells
// the next post what this one's cards stood as.
Result<StickySaveResult> SaveStickiesLocked(const std::vector<Sticky>& posted,
                                            const std::optional<std::vector<std::string>>& deleted,
                                            const std::unordered_set<std::string>& tail_ids,
                                            const std::vector<int32_t>* same_as) {
  // What the last post's cards stood as. This save changes the cache, so
  // it speaks of the last post only until this save ends, or fails.
  std::vector<StoodCard> last_stood;
  last_stood.swap(g_stood);
  const uint64_t epoch = g_cache_epoch;
  if (Error err = PrimeStickyDiskLocked()) return err;
  if (g_cache_epoch != epoch) last_stood.clear();  // read afresh: other entries
  StickyCache& cache = *g_cache;
  if (same_as != nullptr && same_as->size() != posted.size()) same_as = nullptr;
  // Stored cards taken by this post are marked with this round; the lower-
  // case ids it takes that name no stored card are in new_ids. Together
  // they are the taken ids of SanitizeStickies, which this loop follows
  // card by card.
  const uint64_t round = ++g_save_round;
  std::unordered_set<std::string> new_ids;
  size_t taken_count = 0;
  size_t stored_taken = 0;  // stored cards marked with this round
  auto is_taken = [&](const std::string& lower) {
    auto it = cache.find(lower);
    return it != cache.end() ? it->second.posted_in == round : new_ids.count(lower) > 0;
  };

  std::deque<Sticky> copies;  // the sanitised cards; stable addresses
  std::vector<WallCard> wall;
  const size_t n = std::min(posted.size(), kMaxStickies);
  wall.reserve(n);
  StickySaveResult result;
  // A stored card posted as stored stands as itself (no copy).
  auto stand = [&](DiskEntry& entry, const Sticky& in, int64_t seq, int64_t ai_rev) {
    entry.posted_in = round;
    ++taken_count;
    ++stored_taken;
    if (std::max<int64_t>(in.AIRev, 0) < ai_rev) {
      // The assistant changed the text after the browser last saw it.
      Sticky conflict = entry.card;
      conflict.Seq = 0;
      result.conflicts.push_back(std::move(conflict));
    }
    wall.push_back(WallCard{&entry, nullptr, -1, seq, ai_rev});
  };
  for (size_t i = 0; i < n; ++i) {
    const Sticky& in = posted[i];
    if (same_as != nullptr) {
      // The same bytes as a card of the last post that stood as a stored
      // card, unchanged since: the same card again, unless an earlier card
      // of this post took its id.
      const int32_t j = (*same_as)[i];
      if (j >= 0 && static_cast<size_t>(j) < last_stood.size() && last_stood[j].entry != nullptr &&
          last_stood[j].entry->posted_in != round) {
        stand(*last_stood[j].entry, in, last_stood[j].seq, last_stood[j].ai_rev);
        continue;
      }
    }
    std::string lower = LowerStickyID(in.ID);
    auto it = cache.find(lower);
    if (it != cache.end() && it->second.posted_in != round && it->second.clean && in.ID == it->second.card.ID &&
        SameStickyContent(in, it->second.card)) {
      // Posted as stored: sanitising would give the stored card back.
      stand(it->second, in, it->second.card.Seq, it->second.card.AIRev);
      continue;
    }

    Sticky& card = copies.emplace_back(SanitizeSticky(in));
    if (!ValidStickyID(card.ID) || is_taken(lower)) {
      card.ID = UniqueStickyID(is_taken, taken_count);
      lower = card.ID;  // already lower case
      it = cache.find(lower);
    }
    ++taken_count;
    if (it == cache.end()) {
      new_ids.insert(lower);
      card.AIRev = 0;
      wall.push_back(WallCard{nullptr, &card});
      continue;
    }
    DiskEntry& entry = it->second;
    entry.posted_in = round;
    ++stored_taken;
    // A posted id that differs from a stored one only in case names that
    // card: it keeps the file's spelling, so no second file appears beside it.
    card.ID = entry.card.ID;
    if (card.AIRev < entry.card.AIRev) {
      card.Text = entry.card.Text;
      card.Updated = entry.card.Updated;
      card.AIRev = entry.card.AIRev;
      result.conflicts.push_back(card);
    } else {
      card.AIRev = entry.card.AIRev;
    }
    wall.push_back(WallCard{&entry, &card, -1, entry.card.Seq});
  }
  // Every stored card was posted: none to keep or remove (and no pass over
  // the cache to find out).
  const bool all_posted = stored_taken == cache.size();

  // Stored cards that stood in the part of a post past the limit (tail_ids)
  // are never removed on that account: with `deleted` present they are
  // retained below, without it they are left alone.

  size_t retained = 0;
  if (deleted && !all_posted) {
    std::unordered_set<std::string> gone;
    for (const std::string& id : *deleted) gone.insert(LowerStickyID(utf8::TrimSpace(id)));
    std::vector<DiskEntry*> kept;
    for (auto& [key, entry] : cache) {
      if (entry.posted_in != round && !gone.count(key)) kept.push_back(&entry);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const DiskEntry* a, const DiskEntry* b) {
      return a->card.Seq != b->card.Seq ? a->card.Seq < b->card.Seq : a->card.ID < b->card.ID;
    });
    for (DiskEntry* entry : kept) {
      Sticky& card = copies.emplace_back(SanitizeSticky(entry->card));
      card.ID = entry->card.ID;
      wall.push_back(WallCard{entry, &card, -1, entry->card.Seq});
      entry->posted_in = round;
    }
    retained = kept.size();
  }

  // Renumber: a stored seq survives wherever it still rises along the wall.
  int64_t running = -1;
  for (WallCard& w : wall) {
    running = (w.stored != nullptr && w.stored_seq > running) ? w.stored_seq : running + 1;
    w.seq = running;
    if (w.card != nullptr) {
      w.card->Seq = running;
    } else if (running != w.stored_seq) {
      w.card = &copies.emplace_back(w.stored->card);
      w.card->Seq = running;
    }
  }
  for (size_t i = wall.size() - retained; i < wall.size(); ++i) result.added.push_back(*wall[i].card);

  std::vector<StickyWrite> writes;
  for (const WallCard& w : wall) {
    const Sticky& card = w.card != nullptr ? *w.card : w.stored->card;
    if (w.stored != nullptr && w.stored->canonical && (w.card == nullptr || w.stored->card == card)) continue;
    std::string data = SerializeSticky(card);
    if (w.stored != nullptr && w.stored->raw == data) {
      w.stored->canonical = true;
      continue;
    }
    writes.push_back(StickyWrite{std::move(data), &card, LowerStickyID(card.ID)});
  }
  std::vector<std::string> removals;  // lower-case ids
  if (!all_posted) {
    for (const auto& [key, entry] : cache) {
      if (entry.posted_in != round && !tail_ids.count(key)) removals.push_back(key);
    }
  }

  const std::string dir = StickyDir();
  if (!writes.empty()) {
    if (Error err = EnsureDir(dir, 0755)) {
      DropStickyCacheLocked();
      return Errorf("create sticky dir: %w", err);
    }
  }
  for (StickyWrite& w : writes) {
    if (Error err = WriteStickyFile(dir, w.card->ID, w.data)) {
      DropStickyCacheLocked();
      return err;
    }
    DiskEntry& entry = (*g_cache)[w.key];
    const bool clean = &entry.card != w.card ? IsSanitizedSticky(*w.card) : entry.clean;
    entry = DiskEntry{std::move(w.data), *w.card, true, round, clean};
  }
  for (const std::string& key : removals) {
    const std::string path = JoinPath(dir, cache.at(key).card.ID + ".md");
    if (int r = CurrentFileSystem().unlink(path); r < 0 && r != -ENOENT) {
      DropStickyCacheLocked();
      return Errorf("remove sticky %s: %w", cache.at(key).card.ID, ErrnoError("remove " + path, -r));
    }
    g_cache->erase(key);
  }
  if (same_as != nullptr) {
    // The posted cards that stood as their stored cards, as they now stand
    // (a card whose file was rewritten above keeps its entry and content).
    g_stood.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (wall[i].card == nullptr) g_stood[i] = StoodCard{wall[i].stored, wall[i].seq, wall[i].ai_rev};
    }
  }
  QLOG("[sticky] saved wall (%d cards, %d written, %d removed, %d retained, %d conflicts)", wall.size(),
       writes.size(), removals.size(), retained, result.conflicts.size());
  return result;
}

}  // namespace

Result<StickySaveResult> SaveStickies(const std::vector<Sticky>& posted,
                                      const std::optional<std::vector<std::string>>& deleted) {
  std::unordered_set<std::string> tail_ids;
  for (size_t i = kMaxStickies; i < posted.size(); ++i) tail_ids.insert(LowerStickyID(posted[i].ID));
  auto lock = LockSticky();
  return SaveStickiesLocked(posted, deleted, tail_ids, nullptr);
}

Result<StickySaveResult> SaveStickyPost(std::string_view body) {
  auto lock = LockSticky();
  Result<StickyPost> post = ParseStickyPost(body, &g_post_memo);
  if (!post.ok()) return post.error();
  Result<StickySaveResult> saved = SaveStickiesLocked(post->cards, post->deleted, post->tail_ids, &post->same_as);
  g_post_memo.cards = std::move(post->cards);  // for the next post to reuse
  return saved;
}

// --- One card ------------------------------------------------------------------------

Result<Sticky> GetSticky(std::string_view id) {
  auto lock = LockSticky();
  if (Error err = PrimeStickyDiskLocked()) return err;
  if (const DiskEntry* entry = LookupStickyLocked(id)) return entry->card;
  return catalog::Errorf("service.error.sticky_note_s_does_not_exist_e55549", id);
}

Result<Sticky> AppendSticky(std::string_view text_in, std::string_view list, std::string_view color) {
  const std::string_view text = utf8::TrimSpace(text_in);
  if (text.empty()) return EmptyTextError();
  auto lock = LockSticky();
  if (Error err = PrimeStickyDiskLocked()) return err;
  std::unordered_set<std::string> taken;
  taken.reserve(g_cache->size());
  int64_t top = -1;
  for (const auto& [key, entry] : *g_cache) {
    taken.insert(key);
    top = std::max(top, entry.card.Seq);
  }
  Sticky card;
  card.ID = UniqueStickyID(taken);
  card.List = utf8::TrimSpace(list).empty() ? "默认" : std::string(list);
  card.Text = std::string(text);
  card.Color = std::find(kStickyColors.begin(), kStickyColors.end(), color) != kStickyColors.end()
                   ? std::string(color)
                   : RandomStickyColor();
  card.Look = "tape-top";
  card.Created = card.Updated = StickyNow();
  card.AIRev = 1;
  card = SanitizeSticky(card);
  card.Seq = top + 1;
  if (Error err = PutStickyLocked(card)) return err;
  return card;
}

Error EditStickyText(std::string_view id, const StickyEditFn& edit, StickyEdit* out) {
  *out = StickyEdit{};
  auto lock = LockSticky();
  if (Error err = PrimeStickyDiskLocked()) return err;
  const DiskEntry* entry = LookupStickyLocked(id);
  if (entry == nullptr) {
    return Error::WithCause(catalog::Errorf("service.error.sticky_note_s_does_not_exist_e55549", id).message(),
                            "service.error.sticky_note_s_does_not_exist_e55549", ErrStickyNotFound);
  }
  Sticky card = entry->card;
  out->previous = card.Text;
  Result<std::string> next = edit(card.Text);
  if (!next.ok()) {
    out->card = card;
    return next.error();
  }
  std::string text(utf8::TrimSpace(*next));
  if (text.empty()) {
    out->card = card;
    return EmptyTextError();
  }
  text = utf8::TruncateRunes(text, 20000);
  if (text == card.Text) {
    out->card = card;
    return Error();
  }
  card.Text = std::move(text);
  card.Updated = StickyNow();
  card.AIRev += 1;
  if (Error err = PutStickyLocked(card)) return err;
  out->card = std::move(card);
  return Error();
}

Error SetStickyTextIf(std::string_view id, std::string_view text, std::string_view expect, Sticky* out) {
  StickyEdit result;
  Error err = EditStickyText(
      id,
      [&](const std::string& current) -> Result<std::string> {
        if (current != expect) return ErrStickyChanged;
        return std::string(text);
      },
      &result);
  *out = std::move(result.card);
  return err;
}

// --- Titles ----------------------------------------------------------------------------

namespace {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

size_t SkipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  return i;
}

// The length of the run of heading marks, task boxes, bullets and quote
// marks at the start of a line: ^(?:#+\s*|- \[[ xX]\]\s*|[-*+]\s+|>\s*)+
size_t TitlePrefixLength(std::string_view s) {
  size_t i = 0;
  for (;;) {
    if (i < s.size() && s[i] == '#') {
      while (i < s.size() && s[i] == '#') ++i;
      i = SkipSpaces(s, i);
    } else if (s.substr(i, 3) == "- [" && i + 4 < s.size() && (s[i + 3] == ' ' || s[i + 3] == 'x' || s[i + 3] == 'X') &&
               s[i + 4] == ']') {
      i = SkipSpaces(s, i + 5);
    } else if (i + 1 < s.size() && (s[i] == '-' || s[i] == '*' || s[i] == '+') && IsAsciiSpace(s[i + 1])) {
      i = SkipSpaces(s, i + 1);
    } else if (i < s.size() && s[i] == '>') {
      i = SkipSpaces(s, i + 1);
    } else {
      return i;
    }
  }
}

}  // namespace

std::string StickyTitle(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    line = utf8::TrimSpace(line);
    line = utf8::TrimSpace(line.substr(TitlePrefixLength(line)));
    if (line.size() >= 5 && line.starts_with("**") && line.ends_with("**")) {
      line = utf8::TrimSpace(line.substr(2, line.size() - 4));
    }
    if (!line.empty()) return utf8::TruncateRunes(line, 60);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "（空白便签）";
}

}  // namespace qel
