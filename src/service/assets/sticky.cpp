#include "service/assets/sticky.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/tree_walk.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "service/documents/docpath.h"
#include "service/documents/revision.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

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
  // IsSanitizedSticky(card): a card posted with the same content needs no
  // sanitising.
  bool clean = false;
  std::string revision;  // HashContent(raw) once asked for (RevisionOf)
};

const std::string& RevisionOf(DiskEntry& entry) {
  if (entry.revision.empty()) entry.revision = HashContent(entry.raw);
  return entry.revision;
}
// By lower-case id: the loader keeps no two ids that differ only in case,
// and no operation adds one, so the key names one file.
using StickyCache = std::unordered_map<std::string, DiskEntry>;

// The wall of one vault, kept by the vault's owner (service/vault/
// vault_state.h) and gone with it. mu (stickyMu): held by every wall and
// card operation from start to end (file reads and writes included);
// guards cache. No other lock is taken while it is held. cache: the card
// files of the vault's sticky folder; nullopt = not loaded.
struct StickyWall {
  std::mutex mu;
  std::optional<StickyCache> cache;
};

// One operation on the wall of a session's vault: its sticky folder and
// its state, under the sticky lock from start to end. A session without an
// owner (no vault open) has a wall of this operation alone, which keeps
// nothing.
struct WallOp {
  explicit WallOp(const VaultSession& s)
      : session(s),
        dir(s.vault ? StickyDir(s.vault->paths) : std::string()),
        wall(s.state ? &s.state->Get<StickyWall>() : &unowned),
        lock(wall->mu) {}
  WallOp(const WallOp&) = delete;
  WallOp& operator=(const WallOp&) = delete;

  std::optional<StickyCache>& cache() { return wall->cache; }

  const VaultSession& session;
  const std::string dir;
  StickyWall unowned;  // the wall of a session without an owner
  StickyWall* wall;
  std::unique_lock<std::mutex> lock;
};

// Drops the cache; the caller holds the sticky lock.
void DropStickyCacheLocked(WallOp& op) { op.cache().reset(); }

Error EmptyTextError() { return catalog::NewError("service.error.sticky_note_content_is_empty_d877b6"); }

// One card file as the parallel read of the folder left it.
struct CardFile {
  Result<std::string> bytes = std::string();
  std::optional<Sticky> card;  // parsed, when the id is valid
  bool clean = false;          // IsSanitizedSticky(*card)
  bool unchanged = false;      // the bytes of the earlier cache's entry: not parsed
};

// `earlier`: the cache being replaced, or null; only read.
CardFile ReadCardFile(const std::string& dir, const std::string& name, const StickyCache* earlier) {
  CardFile f;
  const std::string path = dir + "/" + name;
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

// The threads that read the sticky folder: up to four, one for every 256
// files (fewer are not worth a thread).
size_t StickyReadThreads(size_t files) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 256;
  return std::min(kThreads, std::max<size_t>(1, files / kPerThread));
}

// Reads the sticky folder into the cache. A file whose bytes are those of
// its entry keeps that entry; the rest are parsed afresh. Files that are unreadable,
// malformed, named by an id the wall cannot keep (invalid, or equal to an
// earlier file's ignoring case), or past the 5000th are skipped, logged and
// left alone; no save ever rewrites or removes them.
Result<std::vector<Sticky>> LoadStickyDisk(WallOp& op) {
  const std::string& dir = op.dir;
  // The plain files named "*.md" (folders and links are no cards).
  std::vector<std::string> names;
  WalkOptions options;
  options.max_depth = 0;
  Error err = WalkTree(dir, options, [&](const WalkEntry& e) {
    if (e.type == DT_REG && e.name.ends_with(".md")) names.push_back(e.name);
    return WalkNext::kGoOn;
  });
  if (IsError(err, kErrNotExist)) {
    op.cache() = StickyCache{};
    return std::vector<Sticky>{};
  }
  if (err) {
    DropStickyCacheLocked(op);
    return Errorf("read sticky dir: %w", err);
  }

  // The files are read and parsed on a few threads (most of the time is
  // the opening and reading of thousands of small files); what is kept is
  // then decided in name order, as one thread would.
  StickyCache earlier;
  if (op.cache()) earlier = std::move(*op.cache());
  std::vector<CardFile> files(names.size());
  ParallelFor(names.size(), StickyReadThreads(names.size()), [&](size_t i) {
    files[i] = ReadCardFile(dir, names[i], earlier.empty() ? nullptr : &earlier);
  });

  StickyCache cache;
  cache.reserve(names.size());
  std::vector<Sticky> cards;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    CardFile& f = files[i];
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
      continue;
    }
    if (!f.card) {
      QLOG("[sticky] skip malformed card %s (bad frontmatter), left untouched on disk", name);
      continue;
    }
    cards.push_back(*f.card);
    cache.emplace(LowerStickyID(id), DiskEntry{std::move(*f.bytes), std::move(*f.card), false, f.clean, {}});
  }
  op.cache() = std::move(cache);
  return cards;
}

// Converts the older forms of the wall (sticky_legacy.cpp); a conversion
// that made the folder anew drops the cache.
Error MigrateLegacyWallLocked(WallOp& op) {
  if (!op.session.vault) return Error();
  Result<bool> replaced = sticky_internal::EnsureStickyMigrated(op.session.vault->paths);
  if (!replaced.ok()) return replaced.error();
  if (*replaced) DropStickyCacheLocked(op);
  return Error();
}

// Legacy check, then the cache when it is absent.
Error PrimeStickyDiskLocked(WallOp& op) {
  if (Error err = MigrateLegacyWallLocked(op)) return err;
  if (!op.cache()) {
    Result<std::vector<Sticky>> loaded = LoadStickyDisk(op);
    if (!loaded.ok()) return loaded.error();
  }
  return Error();
}

// The card of that id ignoring case (the cache holds no two such ids, so
// an exact match is this one too).
DiskEntry* LookupStickyLocked(WallOp& op, std::string_view id) {
  auto it = op.cache()->find(LowerStickyID(id));
  return it == op.cache()->end() ? nullptr : &it->second;
}

// Creates the sticky folder (and its parents); on failure the cache is
// dropped.
Error EnsureStickyDirLocked(WallOp& op) {
  if (Error err = EnsureDir(op.dir, 0755)) {
    DropStickyCacheLocked(op);
    return Errorf("create sticky dir: %w", err);
  }
  return Error();
}

// Writes one card file with the bytes SerializeSticky gave for `card`, and
// caches it; on failure the cache is dropped. Returns the cached entry.
Result<DiskEntry*> WriteCardLocked(WallOp& op, std::string bytes, Sticky card) {
  if (Error err = WriteStickyFile(op.dir, card.ID, bytes)) {
    DropStickyCacheLocked(op);
    return err;
  }
  std::string key = LowerStickyID(card.ID);
  const bool clean = IsSanitizedSticky(card);
  std::string revision = HashContent(bytes);
  DiskEntry& entry = (*op.cache())[std::move(key)];
  entry = DiskEntry{std::move(bytes), std::move(card), true, clean, std::move(revision)};
  return &entry;
}

// The card file at `path` as it stands on disk now, with its revision (a
// missing file has the revision of none).
Result<CurrentFile> CurrentCardFile(const VaultSession& session, const std::string& path) {
  struct stat st {};
  if (int r = CurrentFileSystem().lstat(path, &st); r < 0) {
    if (r != -ENOENT && r != -ENOTDIR) return ErrnoError("lstat " + path, -r);
    st = {};
  }
  return CurrentRevision(session, path, st, kMaxStickyFileSize);
}

Error PutStickyLocked(WallOp& op, const Sticky& card) {
  if (Error err = EnsureStickyDirLocked(op)) return err;
  Result<DiskEntry*> written = WriteCardLocked(op, SerializeSticky(card), card);
  return written.ok() ? Error() : written.error();
}

}  // namespace

Result<std::vector<Sticky>> LoadStickies(const VaultSession& session, std::vector<std::string>* revisions) {
  WallOp op(session);
  if (Error err = MigrateLegacyWallLocked(op)) return err;
  Result<std::vector<Sticky>> cards = LoadStickyDisk(op);
  if (!cards.ok()) return cards;
  auto key = [](int64_t seq) { return seq < 0 ? INT64_MAX : seq; };
  std::stable_sort(cards->begin(), cards->end(), [&](const Sticky& a, const Sticky& b) {
    if (key(a.Seq) != key(b.Seq)) return key(a.Seq) < key(b.Seq);
    if (a.Created != b.Created) return a.Created < b.Created;
    return a.ID < b.ID;
  });
  if (revisions != nullptr) {
    revisions->clear();
    revisions->reserve(cards->size());
    // Every listed card is in the cache just loaded.
    for (const Sticky& card : *cards) revisions->push_back(RevisionOf(*LookupStickyLocked(op, card.ID)));
  }
  return cards;
}

Result<std::string> StickyRevision(const VaultSession& session, std::string_view id) {
  if (!ValidStickyID(id)) return catalog::Errorf("service.error.sticky_note_s_does_not_exist_e55549", id);
  const std::string path = JoinPath(session.vault ? StickyDir(session.vault->paths) : std::string(), std::string(id) + ".md");
  Result<CurrentFile> current = CurrentCardFile(session, path);
  if (!current.ok()) return current.error();
  return std::move(current->revision);
}

// --- Saving the wall ----------------------------------------------------------------

namespace {

// One card of the wall being saved, as it is to be stored, with the stored
// card of its id (the cache's entry), if any.
struct WallCard {
  Sticky card;
  DiskEntry* stored = nullptr;
  // The revision the posted card was made from, when it came with one and
  // kept its id.
  const std::string* base = nullptr;
};

// One posted card as SanitizeStickies would give it (a new id when its own
// is invalid or already `taken` by the post, ignoring case), then checked
// against the stored card of its id: a card the cache lacks gets ai_rev 0;
// a stored card keeps its file's spelling of the id and its ai_rev, and
// its text when the post's revision is older (a conflict).
WallCard TakePostedCard(Sticky&& posted, StickyCache& cache, std::unordered_set<std::string>& taken,
                        std::vector<Sticky>& conflicts) {
  std::string lower = LowerStickyID(posted.ID);
  auto it = cache.find(lower);
  WallCard w;
  if (it != cache.end() && it->second.clean && posted.ID == it->second.card.ID &&
      SameStickyContent(posted, it->second.card)) {
    // Posted as stored: sanitising would give the stored card back.
    w.card = std::move(posted);
    w.card.Seq = 0;
    w.card.AIRev = std::max<int64_t>(w.card.AIRev, 0);
  } else {
    w.card = SanitizeSticky(posted);
  }
  if (!ValidStickyID(w.card.ID) || taken.count(lower)) {
    w.card.ID = UniqueStickyID(taken);
    lower = w.card.ID;  // already lower case
    it = cache.find(lower);
  }
  taken.insert(std::move(lower));
  if (it == cache.end()) {
    w.card.AIRev = 0;
    return w;
  }
  w.stored = &it->second;
  const Sticky& stored = it->second.card;
  // A posted id that differs from a stored one only in case names that
  // card: it keeps the file's spelling, so no second file appears beside it.
  w.card.ID = stored.ID;
  if (w.card.AIRev < stored.AIRev) {
    // The assistant changed the text after the browser last saw it.
    w.card.Text = stored.Text;
    w.card.Updated = stored.Updated;
    w.card.AIRev = stored.AIRev;
    conflicts.push_back(w.card);
  }
  w.card.AIRev = stored.AIRev;
  return w;
}

// With `deleted` present: the stored cards neither posted nor deleted, by
// seq then id, each sanitised (its id as it is), appended to the wall and
// taken. Returns how many.
size_t AppendRetainedCards(StickyCache& cache, const std::vector<std::string>& deleted,
                           std::unordered_set<std::string>& taken, std::vector<WallCard>& wall) {
  std::unordered_set<std::string> gone;
  for (const std::string& id : deleted) gone.insert(LowerStickyID(utf8::TrimSpace(id)));
  std::vector<std::pair<const std::string, DiskEntry>*> kept;
  for (auto& item : cache) {
    if (!taken.count(item.first) && !gone.count(item.first)) kept.push_back(&item);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    const Sticky& x = a->second.card;
    const Sticky& y = b->second.card;
    return x.Seq != y.Seq ? x.Seq < y.Seq : x.ID < y.ID;
  });
  for (auto* item : kept) {
    wall.push_back(WallCard{SanitizeSticky(item->second.card), &item->second});
    taken.insert(item->first);
  }
  return kept.size();
}

// Seqs rise along the wall: a card keeps its stored seq wherever that still
// rises, so moving one card rewrites few files.
void RenumberWall(std::vector<WallCard>& wall) {
  int64_t running = -1;
  for (WallCard& w : wall) {
    running = (w.stored != nullptr && w.stored->card.Seq > running) ? w.stored->card.Seq : running + 1;
    w.card.Seq = running;
  }
}

struct StickyWrite {
  std::string data;
  WallCard* wall_card;
};

// The cards whose file bytes change. A card equal to its stored card, whose
// bytes are known to be its serialised form, is not serialised again.
std::vector<StickyWrite> PlanStickyWrites(std::vector<WallCard>& wall) {
  std::vector<StickyWrite> writes;
  for (WallCard& w : wall) {
    if (w.stored != nullptr && w.stored->canonical && w.stored->card == w.card) continue;
    std::string data = SerializeSticky(w.card);
    if (w.stored != nullptr && w.stored->raw == data) {
      w.stored->canonical = true;
      continue;
    }
    writes.push_back(StickyWrite{std::move(data), &w});
  }
  return writes;
}

// The stored cards the wall lost, by id. Cards posted past the wall's limit
// (`tail_ids`, lower case) are never removed on that account.
std::vector<std::string> PlanStickyRemovals(const StickyCache& cache, const std::unordered_set<std::string>& taken,
                                            const std::unordered_set<std::string>& tail_ids) {
  std::vector<std::string> removals;
  for (const auto& [key, entry] : cache) {
    if (!taken.count(key) && !tail_ids.count(key)) removals.push_back(entry.card.ID);
  }
  std::sort(removals.begin(), removals.end());
  return removals;
}

// The planned writes of posted cards that came with a base whose files
// hold another revision now: a card file changed since it was read (by
// another program, or by a save of another window) is never replaced by a
// copy made from its older bytes.
Result<std::vector<StaleSticky>> FindStaleWrites(const WallOp& op, const std::vector<StickyWrite>& writes) {
  std::vector<StaleSticky> stale;
  const std::string& dir = op.dir;
  const VaultSession& session = op.session;
  for (const StickyWrite& w : writes) {
    const WallCard& card = *w.wall_card;
    if (card.base == nullptr) continue;
    const std::string path = JoinPath(dir, card.card.ID + ".md");
    Result<CurrentFile> current = CurrentCardFile(session, path);
    if (!current.ok()) return current.error();
    if (CompareRevision(*card.base, current->revision)) {
      stale.push_back(StaleSticky{card.card.ID, std::move(current->revision)});
    }
  }
  return stale;
}

Error RemoveCardLocked(WallOp& op, const std::string& id) {
  const std::string path = JoinPath(op.dir, id + ".md");
  if (int r = CurrentFileSystem().unlink(path); r < 0 && r != -ENOENT) {
    DropStickyCacheLocked(op);
    return Errorf("remove sticky %s: %w", id, ErrnoError("remove " + path, -r));
  }
  op.cache()->erase(LowerStickyID(id));
  return Error();
}

// The save of a posted wall (see SaveStickies); the caller holds the sticky
// lock.
Result<StickySaveResult> SaveStickiesLocked(WallOp& op, std::span<Sticky> posted,
                                            const std::optional<std::vector<std::string>>& deleted,
                                            const std::unordered_set<std::string>& tail_ids,
                                            const std::vector<std::optional<std::string>>& bases) {
  if (Error err = PrimeStickyDiskLocked(op)) return err;
  StickyCache& cache = *op.cache();
  StickySaveResult result;
  std::unordered_set<std::string> taken;  // lower-case ids of the wall
  taken.reserve(posted.size());
  std::vector<WallCard> wall;
  wall.reserve(posted.size());
  size_t stored_posted = 0;
  for (size_t i = 0; i < posted.size(); ++i) {
    const std::optional<std::string>* base = i < bases.size() && bases[i] ? &bases[i] : nullptr;
    const std::string lower = base != nullptr ? LowerStickyID(posted[i].ID) : std::string();
    wall.push_back(TakePostedCard(std::move(posted[i]), cache, taken, result.conflicts));
    if (base != nullptr && LowerStickyID(wall.back().card.ID) == lower) wall.back().base = &**base;
    stored_posted += wall.back().stored != nullptr;
  }
  // The usual post names every stored card: none to keep or remove, and
  // no pass over the cache to find out.
  const bool all_posted = stored_posted == cache.size();
  const size_t retained = deleted && !all_posted ? AppendRetainedCards(cache, *deleted, taken, wall) : 0;
  RenumberWall(wall);
  for (size_t i = wall.size() - retained; i < wall.size(); ++i) result.added.push_back(wall[i].card);

  std::vector<StickyWrite> writes = PlanStickyWrites(wall);
  if (Result<std::vector<StaleSticky>> stale = FindStaleWrites(op, writes); !stale.ok() || !stale->empty()) {
    // The cache missed those changes: the next operation reads the folder.
    DropStickyCacheLocked(op);
    if (!stale.ok()) return stale.error();
    result.stale = std::move(stale).value();
    QLOG("[sticky] wall save refused: %d cards changed since they were read", result.stale.size());
    return result;
  }
  const std::vector<std::string> removals =
      all_posted ? std::vector<std::string>{} : PlanStickyRemovals(cache, taken, tail_ids);
  if (!writes.empty()) {
    if (Error err = EnsureStickyDirLocked(op)) return err;
  }
  result.revisions.reserve(writes.size());
  for (StickyWrite& w : writes) {
    Result<DiskEntry*> entry = WriteCardLocked(op, std::move(w.data), std::move(w.wall_card->card));
    if (!entry.ok()) return entry.error();
    result.revisions.emplace_back((*entry)->card.ID, (*entry)->revision);
  }
  for (const std::string& id : removals) {
    if (Error err = RemoveCardLocked(op, id)) return err;
  }
  QLOG("[sticky] saved wall (%d cards, %d written, %d removed, %d retained, %d conflicts)", wall.size(), writes.size(),
       removals.size(), retained, result.conflicts.size());
  return result;
}

}  // namespace

Result<StickySaveResult> SaveStickies(const VaultSession& session, std::vector<Sticky> posted,
                                      const std::optional<std::vector<std::string>>& deleted,
                                      const std::unordered_set<std::string>& tail_ids,
                                      const std::vector<std::optional<std::string>>& bases) {
  const std::span<Sticky> taken(posted.data(), std::min(posted.size(), kMaxStickies));
  std::unordered_set<std::string> tail = tail_ids;
  for (size_t i = kMaxStickies; i < posted.size(); ++i) tail.insert(LowerStickyID(posted[i].ID));
  WallOp op(session);
  return SaveStickiesLocked(op, taken, deleted, tail, bases);
}

// --- One card ------------------------------------------------------------------------

Result<Sticky> GetSticky(const VaultSession& session, std::string_view id) {
  WallOp op(session);
  if (Error err = PrimeStickyDiskLocked(op)) return err;
  if (const DiskEntry* entry = LookupStickyLocked(op, id)) return entry->card;
  return catalog::Errorf("service.error.sticky_note_s_does_not_exist_e55549", id);
}

Result<Sticky> AppendSticky(const VaultSession& session, std::string_view text_in, std::string_view list,
                            std::string_view color) {
  const std::string_view text = utf8::TrimSpace(text_in);
  if (text.empty()) return EmptyTextError();
  WallOp op(session);
  if (Error err = PrimeStickyDiskLocked(op)) return err;
  std::unordered_set<std::string> taken;
  taken.reserve(op.cache()->size());
  int64_t top = -1;
  for (const auto& [key, entry] : *op.cache()) {
    taken.insert(key);
    top = std::max(top, entry.card.Seq);
  }
  Sticky card;
  card.ID = UniqueStickyID(taken);
  // A card of the default list carries no list name (its file has no
  // list line): "默认" of older walls reads as the same list.
  card.List = utf8::TrimSpace(list).empty() ? std::string() : std::string(list);
  card.Text = std::string(text);
  card.Color = std::find(kStickyColors.begin(), kStickyColors.end(), color) != kStickyColors.end()
                   ? std::string(color)
                   : RandomStickyColor();
  card.Look = "tape-top";
  card.Created = card.Updated = StickyNow();
  card.AIRev = 1;
  card = SanitizeSticky(card);
  card.Seq = top + 1;
  if (Error err = PutStickyLocked(op, card)) return err;
  return card;
}

Error EditStickyText(const VaultSession& session, std::string_view id, const StickyEditFn& edit, StickyEdit* out) {
  *out = StickyEdit{};
  WallOp op(session);
  if (Error err = PrimeStickyDiskLocked(op)) return err;
  const DiskEntry* entry = LookupStickyLocked(op, id);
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
  if (Error err = PutStickyLocked(op, card)) return err;
  out->card = std::move(card);
  return Error();
}

Error SetStickyTextIf(const VaultSession& session, std::string_view id, std::string_view text, std::string_view expect,
                      Sticky* out) {
  StickyEdit result;
  Error err = EditStickyText(
      session, id,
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
