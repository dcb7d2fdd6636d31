#include "service/documents/revision.h"

#include <functional>
#include <unordered_map>

#include "common/clock.h"
#include "common/fileio.h"
#include "common/keyed_mutex.h"
#include "localize/catalog.h"
#include "service/documents/docpath.h"
#include "service/documents/revision_test_util.h"
#include "service/vault/vault_session.h"

namespace qel {

const Error ErrRevisionConflict = catalog::NewError("service.error.this_item_was_changed_elsewhere_after_it_was_op_91e0fc");
const Error ErrEntryExists = catalog::NewError("service.error.an_item_with_this_name_already_exists_0a1fee");

Error CompareRevision(std::string_view base, std::string_view current) {
  if (base == current) return Error();
  return base == kNoRevision ? ErrEntryExists : ErrRevisionConflict;
}

std::shared_ptr<std::mutex> FileSaveLock(const std::string& full) {
  // Who may touch it: the saves of documents and asset items, through
  // this function. Entries nobody holds are dropped as it grows.
  static KeyedMutexes* locks = new KeyedMutexes;
  return locks->Get(full);
}

int64_t FileTimeNs(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

bool CheckedWellAfter(int64_t checked_ns, int64_t changed_ns) {
  const int64_t margin = int64_t{changed_ns % 1000000000 ? 1 : 3} * 1000000000;
  return checked_ns - changed_ns > margin;
}

namespace {

// What a check found a file to hold: the file as it stood, when that was
// checked, and the hash of its bytes.
struct KnownFile {
  uint64_t generation = 0;  // of the vault it was checked in
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  int64_t checked_ns = 0;
  std::string revision;  // HashContent of the bytes
  // A quick fingerprint of the bytes, so that a save of the same text, or
  // a read of the same bytes, can tell without hashing them in full.
  size_t text_size = 0;
  size_t text_quick = 0;
  // Checked well after the file's last change: its look alone tells that
  // it still holds those bytes.
  bool settled = false;
};

size_t QuickHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// By full path. Who may touch it: the functions below, under g_known_mu.
// Emptied when it grows past kMaxKnown or the vault changes.
std::mutex g_known_mu;
auto* g_known = new std::unordered_map<std::string, KnownFile>;
constexpr size_t kMaxKnown = 4096;

bool CheckedSafelyAfter(const KnownFile& k) {
  return CheckedWellAfter(k.checked_ns, k.mtime_ns) && CheckedWellAfter(k.checked_ns, k.ctime_ns);
}

uint64_t GenerationOf(const VaultSession& session) { return session.vault ? session.vault->generation : 0; }

// The entry of `full` when the file still stands as it did; copied out
// under the lock.
std::optional<KnownFile> Lookup(const VaultSession& session, const std::string& full, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_known_mu);
  auto it = g_known->find(full);
  if (it == g_known->end()) return std::nullopt;
  const KnownFile& k = it->second;
  if (k.generation != GenerationOf(session) || k.dev != st.st_dev || k.ino != st.st_ino || k.size != st.st_size ||
      k.mtime_ns != FileTimeNs(st.st_mtim) || k.ctime_ns != FileTimeNs(st.st_ctim) || !k.settled) {
    return std::nullopt;
  }
  return k;
}

}  // namespace

std::optional<std::string> KnownRevision(const VaultSession& session, const std::string& full, const struct stat& st) {
  std::optional<KnownFile> k = Lookup(session, full, st);
  if (!k) return std::nullopt;
  return std::move(k->revision);
}

std::optional<std::string> KnownRevisionHolding(const VaultSession& session, const std::string& full,
                                                const struct stat& st, std::string_view text) {
  std::optional<KnownFile> k = Lookup(session, full, st);
  if (!k || k->text_size != text.size() || k->text_quick != QuickHash(text)) return std::nullopt;
  return std::move(k->revision);
}

namespace {

// RememberRevision of a text of `text_size` bytes whose QuickHash is
// `text_quick`.
void RememberKnown(const VaultSession& session, const std::string& full, const struct stat& st, size_t text_size,
                   size_t text_quick, std::string revision, int64_t checked_ns) {
  if (!S_ISREG(st.st_mode) || !session.vault) return;
  KnownFile k{GenerationOf(session),
              st.st_dev,
              st.st_ino,
              st.st_size,
              FileTimeNs(st.st_mtim),
              FileTimeNs(st.st_ctim),
              checked_ns,
              std::move(revision),
              text_size,
              text_quick};
  k.settled = CheckedSafelyAfter(k);
  std::lock_guard<std::mutex> lock(g_known_mu);
  if (g_known->size() >= kMaxKnown || (!g_known->empty() && g_known->begin()->second.generation != k.generation)) {
    g_known->clear();
  }
  (*g_known)[full] = std::move(k);
}

}  // namespace

void RememberRevision(const VaultSession& session, const std::string& full, const struct stat& st,
                      std::string_view text, std::string revision, int64_t checked_ns) {
  if (!S_ISREG(st.st_mode) || !session.vault) return;
  RememberKnown(session, full, st, text.size(), QuickHash(text), std::move(revision), checked_ns);
}

std::string RevisionOfRead(const VaultSession& session, const std::string& full, const struct stat& st,
                           std::string_view bytes, int64_t checked_ns) {
  // Bytes of the size and fingerprint remembered for this file are those
  // bytes, however recent the check: only hashing is saved, not the read.
  // The fingerprint is taken once, outside the lock that every read of a
  // document takes.
  const size_t quick = QuickHash(bytes);
  std::optional<std::string> known;
  if (session.vault) {
    std::lock_guard<std::mutex> lock(g_known_mu);
    auto it = g_known->find(full);
    if (it != g_known->end() && it->second.generation == GenerationOf(session) &&
        it->second.text_size == bytes.size() && it->second.text_quick == quick) {
      known = it->second.revision;
    }
  }
  if (known) {
    RememberKnown(session, full, st, bytes.size(), quick, *known, checked_ns);
    return std::move(*known);
  }
  std::string revision = HashContent(bytes);
  RememberKnown(session, full, st, bytes.size(), quick, revision, checked_ns);
  return revision;
}

Result<CurrentFile> CurrentRevision(const VaultSession& session, const std::string& full, const struct stat& st,
                                    size_t max_size) {
  CurrentFile out;
  if (st.st_mode == 0) {
    out.revision = std::string(kNoRevision);
    return out;
  }
  if (std::optional<std::string> known = KnownRevision(session, full, st)) {
    out.revision = std::move(*known);
    return out;
  }
  const int64_t checked = WallClockNs();
  Result<std::string> bytes = ReadFile(full, max_size);
  if (!bytes.ok()) {
    // Gone between the look and the read: nothing is there.
    if (IsError(bytes.error(), kErrNotExist)) {
      out.revision = std::string(kNoRevision);
      return out;
    }
    return bytes.error();
  }
  out.revision = RevisionOfRead(session, full, st, *bytes, checked);
  out.bytes = std::move(bytes).value();
  return out;
}

void ForgetRevisions() {
  std::lock_guard<std::mutex> lock(g_known_mu);
  g_known->clear();
}

}  // namespace qel
