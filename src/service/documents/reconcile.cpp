#include "service/documents/reconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/free_memory.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "models/document.h"
#include "service/ai/embedding.h"
#include "service/documents/docmeta.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/fts_due.h"
#include "service/documents/hooks.h"
#include "service/documents/recent.h"
#include "service/documents/reconcile_test_util.h"
#include "service/documents/tagfile.h"

namespace qel {

namespace {

// From this many orphans and new files on, the index is written with the
// settings of FtsBulkLoad. Changed only by tests.
std::atomic<size_t> g_bulk_files{1000};

// How long a transaction of new files runs at most, and what runs after
// each document it writes. Changed only by tests.
std::atomic<int64_t> g_commit_every_ms{100};
std::function<void()> g_after_fill_document;

// The threads (of ParallelExecutor, which nested calls share) that look at
// one folder's entries, or walk its subfolders, at once: the looks at the
// files of a large vault are most of an unchanged open. The entries are
// looked at in pieces of kLookChunk.
constexpr int kWalkThreads = 4;
constexpr size_t kLookChunk = 256;

// The freed memory a fill of new files leaves kept between transactions
// at most, and the text that one of its transactions indexes at most (its
// full-text rows, and their terms in FTS5's memory, are held until the
// commit): the fill's memory is bounded by these, not by the vault.
constexpr size_t kFillKeepFree = size_t{8} << 20;
constexpr size_t kFillBatchBytes = size_t{8} << 20;

// The paths of the rows: for each, the position of its row, in a table of
// open addressing over the rows' own paths (an unchanged open looks up
// every file of the vault once, and the table is built from nothing at
// each open).
class RowsByPath {
 public:
  void Build(const std::vector<DocFileStamp>& rows) {
    rows_ = &rows;
    size_t capacity = 16;
    while (capacity < rows.size() * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t hash = std::hash<std::string_view>{}(rows[i].RelPath);
      size_t k = hash & (capacity - 1);
      while (slots_[k].row != 0) k = (k + 1) & (capacity - 1);
      slots_[k] = Slot{Tag(hash), static_cast<uint32_t>(i + 1)};
    }
  }

  // The position of the row of `rel`, or -1 when no row has it.
  int64_t Find(std::string_view rel) const {
    if (slots_.empty()) return -1;
    const size_t hash = std::hash<std::string_view>{}(rel);
    const size_t mask = slots_.size() - 1;
    for (size_t k = hash & mask; slots_[k].row != 0; k = (k + 1) & mask) {
      const Slot& slot = slots_[k];
      if (slot.tag == Tag(hash) && (*rows_)[slot.row - 1].RelPath == rel) return slot.row - 1;
    }
    return -1;
  }

  bool empty() const { return rows_ == nullptr || rows_->empty(); }

 private:
  struct Slot {
    uint32_t tag = 0;  // the hash's high bits: most misses end without a compare
    uint32_t row = 0;  // the row's position + 1; 0 for a free slot
  };
  static uint32_t Tag(size_t hash) { return static_cast<uint32_t>(hash >> 32); }

  const std::vector<DocFileStamp>* rows_ = nullptr;
  std::vector<Slot> slots_;
};

// What a walk of the disk is told of the rows and tells of their files:
// `at` gives, for an indexed path, the position of its row, and `seen`,
// once the walk is done, the file information of each row's file the walk
// came upon (a regular file, not a symbolic link).
struct IndexedFiles {
  const RowsByPath* at = nullptr;
  std::vector<std::optional<struct stat>>* seen = nullptr;
  SidecarListing* sidecars = nullptr;  // the tag sidecars of each folder read
  bool recent = false;                 // whether WalkFound::recent is filled
  // Whether the files without a row are read for their hash when there
  // are no rows at all (with no row, no file can be a row's that moved).
  bool hash_without_rows = true;
  // Ready once `at` and `seen` are: false when the rows could not be
  // listed (the walk then looks at nothing).
  const std::shared_future<bool>* rows_listed = nullptr;
};

// A run of Markdown files of one folder that the walk looked at, in name
// order: at most kLookChunk of them, noted against the rows once the walk
// and the listing of the rows are both done.
struct LookedRun {
  std::string dir;     // the folder
  std::string prefix;  // its vault-relative path and "/"
  bool recent = false;  // whether the recent list takes its files
  std::vector<std::string> names;
  std::vector<struct stat> st;
};

// What a walk finds: the Markdown files it looked at and, once they are
// noted, those without a row and, when asked for, every Markdown file as
// the recent list has it, all in walk order.
struct WalkFound {
  std::vector<LookedRun> looked;
  std::vector<diskFile> files;
  std::vector<RecentDoc> recent;

  void Look(const std::string& dir, const std::string& prefix, bool for_recent, std::string&& name,
            const struct stat& st) {
    if (looked.empty() || looked.back().names.size() >= kLookChunk || looked.back().dir != dir) {
      looked.push_back(LookedRun{dir, prefix, for_recent, {}, {}});
    }
    looked.back().names.push_back(std::move(name));
    looked.back().st.push_back(st);
  }

  void Append(WalkFound&& more) {
    looked.insert(looked.end(), std::make_move_iterator(more.looked.begin()),
                  std::make_move_iterator(more.looked.end()));
    files.insert(files.end(), std::make_move_iterator(more.files.begin()), std::make_move_iterator(more.files.end()));
    recent.insert(recent.end(), std::make_move_iterator(more.recent.begin()),
                  std::make_move_iterator(more.recent.end()));
  }
};

// Runs piece(lo, hi) over [0, n) in pieces of kLookChunk, on up to
// kWalkThreads threads.
void inPieces(size_t n, const std::function<void(size_t, size_t)>& piece) {
  const size_t pieces = (n + kLookChunk - 1) / kLookChunk;
  ParallelFor(pieces, kWalkThreads, [&](size_t k) { piece(k * kLookChunk, std::min(n, (k + 1) * kLookChunk)); });
}

// One entry of a folder as the walk looked at it.
struct LookedEntry {
  enum Kind : uint8_t { kNone, kFolder, kMarkdown } kind = kNone;
  struct stat st;  // of a Markdown file
};

// Tells what the entry `name` of the open folder `fd` is. The walk below
// goes by the folders' own descriptors, so that a folder swapped for a
// link meanwhile is never walked into and the looks of many threads at one
// folder's entries do not resolve its path again each.
void statEntry(FileSystem& fs, int fd, const std::string& name, LookedEntry& entry) {
  if (name.starts_with(".")) return;
  if (fs.fstatat(fd, name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(entry.st.st_mode)) {
    entry.kind = LookedEntry::kFolder;
  } else if (S_ISREG(entry.st.st_mode) && name.ends_with(".md")) {
    entry.kind = LookedEntry::kMarkdown;
  }
}

// Notes the Markdown files of `run` into `out`: each one without a row is
// read and hashed, each one with a row gives that row its file
// information.
void noteRun(const IndexedFiles& indexed, const LookedRun& run, WalkFound& out) {
  std::string child_rel;
  for (size_t i = 0; i < run.names.size(); ++i) {
    child_rel = run.prefix + run.names[i];
    const struct stat& st = run.st[i];
    if (run.recent) out.recent.push_back(RecentDocOf(child_rel, st));
    if (const int64_t row = indexed.at->Find(child_rel); row >= 0) {
      // Each path has its own row: threads never write the same one.
      if (indexed.seen != nullptr) (*indexed.seen)[row] = st;
      continue;
    }
    if (!indexed.hash_without_rows && indexed.at->empty()) {
      out.files.push_back(diskFile{child_rel, std::string()});
      continue;
    }
    Result<std::string> text = ReadFile(run.dir + "/" + run.names[i]);
    if (text.ok()) out.files.push_back(diskFile{child_rel, HashContent(*text)});
  }
}

// Walks the folder `dir` (vault-relative `rel`) depth first, each folder's
// entries in name order, never following a symbolic link, and keeps in
// `out` the Markdown files it looks at with their file information (the
// rows are not needed for it: the listing of them goes on meanwhile). A
// large folder's entries, and the subfolders of a folder, are looked at on
// several threads; what they find is put together in the same order.
void walkUnindexed(const Context& ctx, const std::string& dir, const std::string& rel, const IndexedFiles& indexed,
                   WalkFound& out) {
  FileSystem& fs = CurrentFileSystem();
  // By descriptor, as statEntry says; a folder that cannot be read is left
  // out (its rows are looked at one by one).
  const int fd = fs.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) return;
  std::vector<std::string> names;
  {
    std::vector<DirEntry> listed;
    if (fs.read_dir_fd(fd, &listed) < 0) {
      fs.close(fd);
      return;
    }
    names.reserve(listed.size());
    for (DirEntry& e : listed) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  if (std::binary_search(names.begin(), names.end(), ".qel") && HoldsVaultData(dir)) {
    QLOG("[reconcile] skip %s: a vault of its own (it holds .qel)", rel);
    fs.close(fd);
    return;
  }
  if (indexed.sidecars != nullptr) {
    std::unordered_set<std::string> sidecars;
    for (const std::string& name : names) {
      if (IsTagSidecarName(name)) sidecars.insert(name);
    }
    indexed.sidecars->Add(rel, std::move(sidecars));
  }
  const std::string prefix = rel + "/";
  std::vector<LookedEntry> entries(names.size());
  inPieces(names.size(), [&](size_t lo, size_t hi) {
    // A folder of its own for each piece: threads that share one open
    // file contend for its reference count on every look.
    const int own = fs.openat(fd, ".", O_RDONLY | O_DIRECTORY);
    for (size_t i = lo; i < hi && !ctx.Done(); ++i) statEntry(fs, own >= 0 ? own : fd, names[i], entries[i]);
    if (own >= 0) fs.close(own);
  });
  fs.close(fd);
  // In name order; the subfolders on threads when there are several, each
  // walked into its place in `parts`.
  size_t folders = 0;
  for (const LookedEntry& entry : entries) folders += entry.kind == LookedEntry::kFolder;
  const bool on_threads = folders > 1;
  std::vector<WalkFound> parts;
  std::vector<std::pair<size_t, std::string>> subfolders;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (ctx.Done()) break;
    LookedEntry& entry = entries[i];
    if (entry.kind == LookedEntry::kFolder) {
      if (on_threads) {
        subfolders.emplace_back(parts.size(), names[i]);
        parts.emplace_back();
        parts.emplace_back();  // what follows the subfolder
      } else {
        walkUnindexed(ctx, dir + "/" + names[i], prefix + names[i], indexed, out);
      }
      continue;
    }
    if (entry.kind != LookedEntry::kMarkdown) continue;
    WalkFound& found = parts.empty() ? out : parts.back();
    found.Look(dir, prefix, indexed.recent, std::move(names[i]), entry.st);
  }
  entries.clear();
  ParallelFor(subfolders.size(), kWalkThreads, [&](size_t k) {
    const auto& [part, name] = subfolders[k];
    walkUnindexed(ctx, dir + "/" + name, prefix + name, indexed, parts[part]);
  });
  for (WalkFound& part : parts) out.Append(std::move(part));
}

// With `recent`, the entries of the recent list too (those of the post
// folder). The Markdown files looked at are noted once the rows are
// listed, in pieces on several threads.
WalkFound scanDisk(const Context& ctx, const VaultSession& session, const IndexedFiles& indexed, bool recent = false) {
  WalkFound out;
  const VaultPaths& paths = session.vault->paths;
  for (const std::string* dir : {&paths.PostDir, &paths.SystemDir}) {
    if (ctx.Done()) break;
    IndexedFiles walk = indexed;
    const std::string rel = vaultRelOf(paths, *dir);
    walk.recent = recent && dir == &paths.PostDir && !rel.empty();
    walkUnindexed(ctx, *dir, rel, walk, out);
  }
  // Rows that could not be listed: the walk then looks at nothing.
  if (ctx.Done() || (indexed.rows_listed != nullptr && !indexed.rows_listed->get())) return {};
  std::vector<WalkFound> noted(out.looked.size());
  ParallelFor(out.looked.size(), kWalkThreads, [&](size_t k) {
    if (!ctx.Done()) noteRun(indexed, out.looked[k], noted[k]);
  });
  WalkFound found;
  for (WalkFound& part : noted) found.Append(std::move(part));
  return found;
}

// A key of a match table: the index of the first file with it, or -1 once
// a second file has it too.
using MatchTable = std::unordered_map<std::string, int>;

void addKey(MatchTable& table, const std::string& key, int index) {
  auto [it, inserted] = table.emplace(key, index);
  if (!inserted) it->second = -1;
}

int lookUp(const MatchTable& table, const std::string& key, const std::vector<bool>& claimed) {
  auto it = table.find(key);
  if (it == table.end() || it->second < 0 || claimed[it->second]) return -1;
  return it->second;
}

// The sidecar of a row moved outside the program goes along with it, unless
// one was moved by hand already.
void followTagSidecar(const VaultSession& session, const std::string& old_rel, const std::string& new_rel) {
  if (FileExists(docTagsSidecarPath(session.vault->paths, new_rel))) return;
  if (Error err = moveDocTagsSidecar(session, old_rel, new_rel)) {
    QLOG("[reconcile] move tag sidecar failed (%s): %v", old_rel, err);
  }
}

// Runs step(0) to step(n - 1), a batch of them per transaction, each batch
// closed by end_batch() inside its transaction: a save waits for one batch
// at most. False when the context ended first (what ran so far stays).
bool inBatches(
    const Context& ctx, Database& db, size_t n, const std::function<void(size_t)>& step,
    const std::function<void()>& end_batch = [] {}) {
  constexpr size_t kBatch = 100;
  for (size_t start = 0; start < n; start += kBatch) {
    bool cancelled = false;
    Error err = db.WithTransaction([&]() -> Error {
      for (size_t i = start; i < std::min(n, start + kBatch); ++i) {
        if (ctx.Done()) {
          cancelled = true;
          break;
        }
        step(i);
      }
      end_batch();
      return Error();
    });
    if (err) QLOG("[reconcile] commit failed: %v", err);
    if (cancelled) return false;
  }
  return true;
}

// Indexes each file of `files` not `claimed`: the files are read and
// parsed on several threads, a piece of kPreparePiece ahead of the one
// written, and written by this thread in transactions of about 100 ms
// each (the pending terms of FTS5 stay small), ended early when a save
// waits for the database (so a save waits for one document at most).
// write_rows() writes the full-text rows gathered in `batch` (row k that
// of row_rel[k]) at the end of each transaction, all at once: FTS5 writes
// its pending terms out as a segment at every savepoint, and each
// document's indexing is one. False when the context ended first (what
// was committed so far stays).
bool indexNewFiles(const Context& ctx, const VaultSession& session, const std::vector<diskFile>& files,
                   const std::vector<bool>& claimed, IndexBatch& batch, const std::function<void()>& write_rows,
                   std::vector<std::string>& row_rel) {
  constexpr size_t kPreparePiece = 256;
  const auto commit_every = std::chrono::milliseconds(g_commit_every_ms.load());
  Database& db = *session.db;
  std::vector<size_t> todo;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!claimed[i]) todo.push_back(i);
  }
  const size_t pieces = (todo.size() + kPreparePiece - 1) / kPreparePiece;
  auto prepare = [&](size_t piece) {
    const size_t lo = piece * kPreparePiece, hi = std::min(todo.size(), lo + kPreparePiece);
    std::vector<PreparedDoc> out(hi - lo);
    ParallelFor(hi - lo, kWalkThreads, [&](size_t k) {
      if (!ctx.Done()) out[k] = PrepareDocFile(session, files[todo[lo + k]].rel);
    });
    return out;
  };
  std::vector<PreparedDoc> piece;
  size_t next = 0, at = 0;
  std::future<std::vector<PreparedDoc>> ahead;
  if (pieces > 0) ahead = std::async(std::launch::async, prepare, next++);
  bool cancelled = false;
  while (!cancelled && (at < piece.size() || ahead.valid())) {
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    Error err = db.WithTransaction([&]() -> Error {
      const auto until = std::chrono::steady_clock::now() + commit_every;
      size_t written = 0, text_bytes = 0;
      // A save that waits for the database ends the transaction early; so
      // does the text of kFillBatchBytes, whose rows and pending terms the
      // transaction holds until its end.
      while (written == 0 || (std::chrono::steady_clock::now() < until && !db.OthersWaiting() &&
                              text_bytes < kFillBatchBytes)) {
        if (ctx.Done()) {
          cancelled = true;
          break;
        }
        if (at == piece.size()) {
          if (!ahead.valid()) break;
          piece = ahead.get();
          at = 0;
          if (next < pieces) ahead = std::async(std::launch::async, prepare, next++);
          if (piece.empty()) continue;
        }
        PreparedDoc& doc = piece[at++];
        const std::string rel = doc.rel;
        text_bytes += doc.text.size();
        if (Result<uint64_t> id = IndexPreparedDoc(session, std::move(doc), &batch); !id.ok()) {
          QLOG("[reconcile] index new file failed (%s): %v", rel, id.error());
        } else {
          row_rel.resize(batch.fts_rows.size(), rel);
        }
        doc = PreparedDoc();
        if (g_after_fill_document) g_after_fill_document();
        ++written;
      }
      write_rows();
      return Error();
    });
    if (err) QLOG("[reconcile] commit failed: %v", err);
    // The texts were read and parsed on other threads and let go on this
    // one: their arenas keep the freed memory unless told.
    GiveBackFreeMemory(kFillKeepFree, "[reconcile]");
    // Whoever waited gets the database before the next transaction takes it.
    for (int k = 0; k < 100 && db.OthersWaiting(); ++k) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (ahead.valid()) ahead.wait();
  return !cancelled;
}

}  // namespace

namespace {

// The rows of `stamps` as they are now; one removed meanwhile is left out.
std::vector<Document> wholeRows(Database& db, const std::vector<const DocFileStamp*>& stamps) {
  std::vector<Document> rows;
  rows.reserve(stamps.size());
  for (const DocFileStamp* stamp : stamps) {
    Result<Document> row = FindDocByID(db, stamp->ID);
    if (row.ok()) {
      rows.push_back(std::move(row).value());
    } else if (!IsError(row.error(), ErrRecordNotFound())) {
      QLOG("[reconcile] read row failed, row kept (id=%d): %v", stamp->ID, row.error());
    }
  }
  return rows;
}

ReconcileCounts ReconcileRows(const Context& ctx, const VaultSession& session, SidecarListing* sidecars,
                              std::optional<std::vector<RecentDoc>>* recent);

}  // namespace

ReconcileCounts reconcileIndex(const Context& ctx, const VaultSession& session, SidecarListing* sidecars,
                               std::optional<std::vector<RecentDoc>>* recent) {
  const ReconcileCounts counts = ReconcileRows(ctx, session, sidecars, recent);
  // And the full-text rows that saves marked due (or that a crash left
  // unwritten after their saves).
  if (!session.db || ctx.Done()) return counts;
  if (Result<int> n = WriteDueFullText(session); !n.ok()) {
    QLOG("[reconcile] due full-text rows: %v", n.error());
  } else if (*n > 0) {
    QLOG("[reconcile] wrote %d due full-text row(s)", *n);
  }
  return counts;
}

namespace {

ReconcileCounts ReconcileRows(const Context& ctx, const VaultSession& session, SidecarListing* sidecars,
                              std::optional<std::vector<RecentDoc>>* recent) {
  ReconcileCounts counts;
  if (!session.db) return counts;
  // The rows are listed while the walk reads the folders and tells what
  // their entries are: it needs them only for the Markdown files it finds.
  // One walk of the disk finds the files without a row and looks at the
  // files of most rows; the others (outside the walked folders, behind a
  // symbolic link, gone) are looked at one by one.
  Result<std::vector<DocFileStamp>> rows = std::vector<DocFileStamp>();
  RowsByPath indexed;
  std::vector<std::optional<struct stat>> seen;
  auto list_rows = [&] {
    rows = ListDocFileStamps(*session.db);
    if (!rows.ok()) return false;
    indexed.Build(*rows);
    seen.resize(rows->size());
    return true;
  };
  std::shared_future<bool> rows_listed = std::async(std::launch::async, list_rows).share();
  IndexedFiles walked{&indexed, nullptr};
  walked.rows_listed = &rows_listed;
  // With a file system put in place of the real one (by tests), each row's
  // file is looked at by its path too, so that a fault staged on the path
  // is met.
  if (&CurrentFileSystem() == &DefaultFileSystem()) walked.seen = &seen;
  walked.sidecars = sidecars;
  walked.hash_without_rows = false;
  WalkFound found = scanDisk(ctx, session, walked, recent != nullptr);
  if (!rows_listed.get()) {
    QLOG("[reconcile] list documents failed: %v", rows.error());
    return counts;
  }
  if (ctx.Done()) return {};
  if (Error err = RestoreFtsMergeSetting(*session.db)) QLOG("[reconcile] full-text merge setting: %v", err);
  if (recent != nullptr) *recent = std::move(found.recent);
  const std::vector<diskFile>& files = found.files;
  std::vector<const DocFileStamp*> orphan_stamps;
  // Rows whose file may hold another text than theirs: changed since it
  // was read, or read too soon after a change to tell.
  std::vector<const DocFileStamp*> changed_stamps;
  for (size_t i = 0; i < rows->size(); ++i) {
    if (ctx.Done()) return {};
    const DocFileStamp& row = (*rows)[i];
    struct stat st;
    if (seen[i]) {
      st = *seen[i];
    } else {
      const std::string full = GetDocFullPath(session, row.RelPath);
      if (const int r = CurrentFileSystem().stat(full, &st); r == -ENOENT || r == -ENOTDIR) {
        orphan_stamps.push_back(&row);  // nothing at the path any more
        continue;
      } else if (r < 0) {
        // A file that cannot be looked at (EACCES, EIO) is not gone: its
        // row is neither moved onto another file nor read again.
        QLOG("[reconcile] stat failed, row kept (id=%d): %v", row.ID, ErrnoError("stat " + full, -r));
        continue;
      }
    }
    if (S_ISREG(st.st_mode) && !FileMatchesRow(row, st)) changed_stamps.push_back(&row);
  }
  if (orphan_stamps.empty() && files.empty() && changed_stamps.empty()) {
    if (sidecars != nullptr) sidecars->NoteRows(*rows);
    return {};
  }
  // What follows moves sidecars and writes rows: the listing may be stale.
  if (sidecars != nullptr) sidecars->Clear();
  // The whole rows of the few that need more than what they record of
  // their files: an orphan's text hash finds the file it moved to, a
  // changed file is compared with its row's text.
  const std::vector<Document> orphan_rows = wholeRows(*session.db, orphan_stamps);
  const std::vector<Document> changed = wholeRows(*session.db, changed_stamps);
  std::vector<const Document*> orphans;
  for (const Document& row : orphan_rows) orphans.push_back(&row);
  // Orphans take their files most recently updated first.
  if (orphans.size() > 1) {
    std::vector<uint64_t> ids;
    for (const Document* o : orphans) ids.push_back(o->ID);
    Result<std::vector<uint64_t>> order = OrderDocsByUpdate(*session.db, ids);
    if (order.ok()) {
      std::unordered_map<uint64_t, size_t> rank;
      for (size_t i = 0; i < order->size(); ++i) rank.emplace((*order)[i], i);
      std::stable_sort(orphans.begin(), orphans.end(),
                       [&](const Document* a, const Document* b) { return rank[a->ID] < rank[b->ID]; });
    }
  }

  MatchTable by_hash, by_name;
  for (size_t i = 0; i < files.size() && !orphans.empty(); ++i) {
    addKey(by_hash, files[i].hash, static_cast<int>(i));
    addKey(by_name, BaseName(files[i].rel), static_cast<int>(i));
  }
  std::vector<bool> claimed(files.size(), false);
  // The full-text rows of a batch are written together at its end (see
  // SyncFTSRows); row k is that of the document at row_rel[k]. A failure
  // there is logged with the format of its step. The links of every
  // document indexed are written once all are (SyncLinksOfDocs).
  IndexBatch batch;
  std::vector<FtsRow>& rows_of_batch = batch.fts_rows;
  std::vector<std::string> row_rel;
  auto write_rows = [&](const char* failure_format, int* written) {
    const std::vector<Error> errs = SyncFTSRows(*session.db, rows_of_batch);
    for (size_t k = 0; k < errs.size(); ++k) {
      if (errs[k]) {
        QLOG(failure_format, row_rel[k],
             catalog::Errorf("service.error.synchronising_full_text_index_failed_w_73c303", errs[k]));
      } else if (written != nullptr) {
        ++*written;
      }
    }
    rows_of_batch.clear();
    row_rel.clear();
  };
  std::optional<FtsBulkLoad> bulk;
  if (orphans.size() + files.size() + changed.size() >= g_bulk_files.load()) bulk.emplace(*session.db);
  auto repair = [&](size_t i) {
    const Document* orphan = orphans[i];
    int match = orphan->ContentHash.empty() ? -1 : lookUp(by_hash, orphan->ContentHash, claimed);
    if (match < 0) match = lookUp(by_name, BaseName(orphan->RelPath), claimed);
    if (match < 0) {
      QLOG("[reconcile] unresolved orphan (file gone, no match): id=%d rel=%s", orphan->ID, orphan->RelPath);
      ++counts.unresolved;
      return;
    }
    const std::string& rel = files[match].rel;
    if (Error err = UpdateDocPath(*session.db, orphan->RelPath, rel)) {
      QLOG("[reconcile] repair rel_path failed (id=%d): %v", orphan->ID, err);
      return;
    }
    followTagSidecar(session, orphan->RelPath, rel);
    if (Result<uint64_t> id = EnsureDocIndexed(session, rel, &batch); !id.ok()) {
      QLOG("[reconcile] re-index after repair failed (%s): %v", rel, id.error());
    }
    row_rel.resize(rows_of_batch.size(), rel);
    claimed[match] = true;
    QLOG("[reconcile] repaired move drift: id=%d %s -> %s", orphan->ID, orphan->RelPath, rel);
    ++counts.repaired;
  };
  if (!inBatches(ctx, *session.db, orphans.size(), repair,
                 [&] { write_rows("[reconcile] re-index after repair failed (%s): %v", nullptr); })) {
    return counts;
  }
  if (!indexNewFiles(
          ctx, session, files, claimed, batch,
          [&] { write_rows("[reconcile] index new file failed (%s): %v", &counts.indexed); }, row_rel)) {
    return counts;
  }
  // What the walk found is indexed: its list goes before the links' lookup
  // of the whole vault is made.
  std::vector<diskFile>().swap(found.files);
  MatchTable().swap(by_hash);
  MatchTable().swap(by_name);
  // Every row describes its file: one whose text changed on disk (outside
  // the program, or by a save that ended before its row was written) is
  // indexed again.
  auto recheck = [&](size_t i) {
    Result<bool> reindexed = RecheckDocIndexed(session, changed[i], &batch);
    if (!reindexed.ok()) {
      QLOG("[reconcile] re-index changed file failed (%s): %v", changed[i].RelPath, reindexed.error());
      return;
    }
    row_rel.resize(rows_of_batch.size(), changed[i].RelPath);
  };
  const bool done = inBatches(ctx, *session.db, changed.size(), recheck, [&] {
    write_rows("[reconcile] re-index changed file failed (%s): %v", &counts.reindexed);
  });
  if (!done) return counts;
  // Still under the bulk settings: the checkpoint of what was written
  // comes once, after the links too.
  SyncLinksOfDocs(ctx, session, batch.links);
  bulk.reset();
  if (counts.repaired > 0 || counts.indexed > 0 || counts.unresolved > 0) {
    QLOG("[reconcile] done: %d repaired, %d newly indexed, %d unresolved orphan(s)", counts.repaired, counts.indexed,
         counts.unresolved);
  }
  if (counts.reindexed > 0) QLOG("[reconcile] indexed again: %d document(s) changed on disk", counts.reindexed);
  return counts;
}

}  // namespace

void SetBulkIndexThresholdForTest(size_t files) { g_bulk_files = files > 0 ? files : 1000; }

void SetFillCommitsForTest(std::chrono::milliseconds every, std::function<void()> after_document) {
  g_commit_every_ms = every.count() > 0 ? every.count() : 100;
  g_after_fill_document = std::move(after_document);
}

void ReconcileIndexStep(const BootJob& job, SidecarListing* sidecars, std::optional<std::vector<RecentDoc>>* recent) {
  reconcileIndex(job.ctx, job.session, sidecars, recent);
}

void FillSubstringIndexStep(const BootJob& job) {
  // A few hundred documents a transaction: the saves and searches of the
  // time between go on.
  constexpr int kBatch = 256;
  if (!job.session.db) return;
  int batches = 0;
  for (;;) {
    if (job.ctx.Done() || !job.session.Current()) return;
    Result<bool> filled = FillGramIndex(*job.session.db, kBatch);
    if (!filled.ok()) {
      QLOG("[reconcile] substring index: %v", filled.error());
      return;
    }
    if (*filled) break;
    ++batches;
  }
  if (batches > 0) QLOG("[reconcile] substring index filled (%d batch(es))", batches);
}

void MergeFullTextStep(const BootJob& job) {
  // About 2 MB a transaction: a save waits for no more than one step.
  constexpr int kPages = 500;
  if (!job.session.db) return;
  int steps = 0;
  for (;;) {
    if (job.ctx.Done() || !job.session.Current()) return;
    Result<bool> merged = MergeFtsSegments(*job.session.db, kPages);
    if (!merged.ok()) {
      QLOG("[reconcile] full-text segments: %v", merged.error());
      return;
    }
    if (*merged) break;
    ++steps;
  }
  if (steps > 0) QLOG("[reconcile] full-text segments merged (%d step(s))", steps);
}

Result<int> RebuildIndex(const VaultSession& session, std::string_view path) {
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  if (!path.empty()) {
    Result<uint64_t> id = EnsureDocIndexed(session, path);
    if (!id.ok()) return id.error();
    if (Error err = InvalidateDocDerived(db, *id)) return err;
    Result<Document> row = FindDocByID(db, *id);
    if (!row.ok()) return row.error();
    // Readable now (its job reads it again when it runs).
    Result<std::string> text = ReadFile(GetDocFullPath(session, row->RelPath));
    if (!text.ok()) return catalog::Errorf("service.error.failed_to_read_file_w_226fca", text.error());
    scheduleDocMetaAfter(session, row->ID, std::chrono::seconds(1));
    return 1;
  }
  reconcileIndex(Context::Background(), session);
  if (Error err = InvalidateAllDerived(db)) return err;
  Result<std::vector<Document>> due = ListDocsMetaStale(db, embeddingEnabled(), "v3:");
  if (!due.ok()) return due.error();
  BackgroundExecutor().Post([session] { SweepStaleDocMeta(session); });
  if (DocumentsHooks hooks = DocumentsUpperCalls(); hooks.rebuild_synonyms) {
    BackgroundExecutor().Post([rebuild = hooks.rebuild_synonyms, session] { rebuild(session); });
  }
  return static_cast<int>(due->size());
}

}  // namespace qel
