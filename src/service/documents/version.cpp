#include "service/documents/version.h"

#include <dirent.h>
#include <zlib.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/clock.h"
#include "common/executor.h"
#include "common/fileio.h"
#include "common/gitignore.h"
#include "common/jsonutil.h"
#include "common/keyed_mutex.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using ojson = nlohmann::ordered_json;

constexpr char kIndexFile[] = "index.json";
constexpr int64_t kAutoSnapshotGapNs = int64_t{600} * 1000 * 1000 * 1000;

// The per-item locks of a vault, kept by the vault's owner
// (service/vault/vault_state.h). Who may touch them: versionItemMu. The
// items' own locks are held by their users.
struct VersionLocks {
  KeyedMutexes items;
};

// A history path: "/" separators, no "/" at either end, and no empty, "."
// or ".." element, so that it can only name a folder below .versions (a
// name such as "a..b.md" is fine). Empty when the path breaks the rule.
std::string HistoryPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return {};
  p = p.substr(b, p.find_last_not_of('/') - b + 1);
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    const std::string_view elem(p.data() + start, slash - start);
    if (elem.empty() || elem == "." || elem == ".." || elem.find('\0') != std::string_view::npos) return {};
    start = slash + 1;
  }
  return p;
}

std::string BlobName(int64_t id) { return std::to_string(id) + ".gz"; }

ojson IndexToJSON(const VersionIndex& index) {
  ojson versions = ojson::array();
  for (const VersionMeta& v : index.versions) {
    versions.push_back(ojson{
        {"id", v.id}, {"hash", v.hash}, {"size", v.size}, {"label", v.label}, {"named", v.named}, {"file", v.file}});
  }
  return ojson{{"kind", index.kind}, {"versions", std::move(versions)}};
}

// Reads one member the way a strict decoder would: absent or null leaves
// the default, the wrong type fails.
template <typename T>
bool Member(const nlohmann::json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  *out = it->get<T>();
  return true;
}

bool ParseIndex(std::string_view text, VersionIndex* out) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  if (!Member(doc, "kind", &out->kind)) return false;
  auto list = doc.find("versions");
  if (list == doc.end() || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const auto& item : *list) {
    if (!item.is_object()) return false;
    VersionMeta v;
    if (!Member(item, "id", &v.id) || !Member(item, "hash", &v.hash) || !Member(item, "size", &v.size) ||
        !Member(item, "label", &v.label) || !Member(item, "named", &v.named) || !Member(item, "file", &v.file)) {
      return false;
    }
    out->versions.push_back(std::move(v));
  }
  return true;
}

// An index made again from the blobs of `dir`: every "<id>.gz" that
// decompresses, by id, each kept as named so that no pruning can drop what
// the lost index may have called named.
VersionIndex RebuildIndex(const std::string& dir) {
  VersionIndex index;
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) return index;
  for (const DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.ends_with(".gz")) continue;
    int64_t id = 0;
    const char* begin = name.data();
    const char* end = name.data() + name.size() - 3;
    auto [ptr, err] = std::from_chars(begin, end, id);
    if (err != std::errc() || ptr != end || id <= 0 || BlobName(id) != name) continue;
    Result<std::string> bytes = gunzipFile(dir + "/" + name);
    if (!bytes.ok()) continue;
    index.versions.push_back({id, HashContent(*bytes), static_cast<int64_t>(bytes->size()), "", true, name});
  }
  std::sort(index.versions.begin(), index.versions.end(),
            [](const VersionMeta& a, const VersionMeta& b) { return a.id < b.id; });
  return index;
}

void RemoveBlob(const std::string& dir, int64_t id, const char* what) {
  const std::string path = dir + "/" + BlobName(id);
  if (Error err = RemoveFile(path)) QLOG("[version] %s blob failed (%s): %v", what, BlobName(id), err);
}

// Drops the oldest automatic versions past the limit from the index and
// returns their ids; their blobs are removed once the index no longer
// lists them, so no index ever names a blob that is gone.
std::vector<int64_t> PruneAutoVersions(VersionIndex& index) {
  size_t autos = 0;
  for (const VersionMeta& v : index.versions) autos += v.named ? 0 : 1;
  if (autos <= kMaxAutoVersions) return {};
  size_t drop = autos - kMaxAutoVersions;
  std::vector<int64_t> dropped;
  std::vector<VersionMeta> kept;
  kept.reserve(index.versions.size() - drop);
  for (VersionMeta& v : index.versions) {
    if (!v.named && drop > 0) {
      --drop;
      dropped.push_back(v.id);
      continue;
    }
    kept.push_back(std::move(v));
  }
  index.versions = std::move(kept);
  return dropped;
}

std::string IndexText(const VersionIndex& index) { return DumpJSON(IndexToJSON(index), 2); }

Error NoHistoryPath(std::string_view rel) { return Errorf("invalid history path %q", rel); }

}  // namespace

// ---- Paths --------------------------------------------------------------------

std::string versionDir(const VaultPaths& paths, std::string_view rel) {
  const std::string p = HistoryPath(rel);
  if (p.empty() || paths.VersionsDir.empty()) return {};
  return paths.VersionsDir + "/" + p;
}

// ---- Compression -----------------------------------------------------------------

Result<std::string> gzipBytes(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: init failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Errorf("gzip: deflate failed (%d)", rc);
  out.resize(written);
  return out;
}

Result<std::string> gunzipBytes(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::New("gunzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Errorf("gunzip: %s", zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data"));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kDefaultReadLimit) {
      inflateEnd(&zs);
      return Errorf("gunzip: more than %d bytes", kDefaultReadLimit);
    }
  }
  inflateEnd(&zs);
  return out;
}

Result<std::string> gunzipFile(const std::string& path) {
  Result<std::string> gz = ReadFile(path);
  if (!gz.ok()) return gz.error();
  return gunzipBytes(*gz);
}

// ---- Locks -------------------------------------------------------------------------

std::shared_ptr<std::mutex> versionItemMu(const VaultSession& session, std::string_view rel) {
  // Without an owner no vault is open, and no other holder shares the item.
  if (!session.state) return std::make_shared<std::mutex>();
  return session.state->Get<VersionLocks>().items.Get(rel);
}

// ---- The store ---------------------------------------------------------------------

Result<VersionIndex> readIndex(const VaultSession& session, std::string_view rel) {
  if (!session.vault) return NoHistoryPath(rel);
  const std::string dir = versionDir(session.vault->paths, rel);
  if (dir.empty()) return NoHistoryPath(rel);
  Result<std::string> text = ReadFile(dir + "/" + kIndexFile);
  if (!text.ok()) {
    if (IsError(text.error(), kErrNotExist)) return VersionIndex{};
    return text.error();
  }
  VersionIndex index;
  if (ParseIndex(*text, &index)) return index;
  index = RebuildIndex(dir);
  QLOG("[version] index of %s does not parse; rebuilt from %d blob(s)", rel, index.versions.size());
  return index;
}

namespace {

// Creates an item's history folder; the history's own root, when this
// makes it, with the .gitignore that keeps it out of git.
Error MakeHistoryDir(const VaultPaths& paths, const std::string& dir) {
  if (!IsDir(paths.VersionsDir)) {
    if (Error err = EnsureDir(paths.VersionsDir, 0755)) return err;
    LayDownIgnoreAll(paths.VersionsDir);
  }
  return EnsureDir(dir, 0755);
}

}  // namespace

Error writeIndex(const VaultSession& session, std::string_view rel, const VersionIndex& index) {
  if (!session.vault) return NoHistoryPath(rel);
  const std::string dir = versionDir(session.vault->paths, rel);
  if (dir.empty()) return NoHistoryPath(rel);
  if (Error err = MakeHistoryDir(session.vault->paths, dir)) return err;
  return WriteFileAtomic(dir + "/" + kIndexFile, IndexText(index), 0644);
}

namespace {

// writeSnapshot onto `index`, the index just read under the item's lock;
// `hash` is the bytes' HashContent when known already.
Result<int64_t> writeSnapshotTo(const VaultSession& session, std::string_view rel, std::string_view kind,
                                std::string_view bytes, bool named, std::string_view label, VersionIndex index_value,
                                std::string hash) {
  const std::string dir = versionDir(session.vault->paths, rel);
  if (dir.empty()) return NoHistoryPath(rel);
  VersionIndex* index = &index_value;
  // Ids name the blobs and order the list: each is later than every id
  // before it, even when the clock stepped back or two snapshots fall in
  // one tick.
  int64_t id = WallClockNs();
  for (const VersionMeta& v : index->versions) id = std::max(id, v.id + 1);

  Result<std::string> gz = gzipBytes(bytes);
  if (!gz.ok()) return gz.error();
  if (Error err = MakeHistoryDir(session.vault->paths, dir)) return err;

  if (!kind.empty()) index->kind = std::string(kind);
  if (hash.empty()) hash = HashContent(bytes);
  index->versions.push_back({id, std::move(hash), static_cast<int64_t>(bytes.size()),
                             std::string(utf8::TrimSpace(label)), named, BlobName(id)});
  const std::vector<int64_t> pruned = PruneAutoVersions(*index);
  // The blob and the index that lists it go to disk together, the blob
  // renamed first: a crash between the two renames leaves a blob that no
  // index lists yet, never an index naming a blob that is not there.
  const std::string index_text = IndexText(*index);
  const AtomicFile files[] = {{dir + "/" + BlobName(id), *gz}, {dir + "/" + kIndexFile, index_text}};
  if (Error err = WriteFilesAtomic(files, 0644)) return err;
  for (int64_t old : pruned) RemoveBlob(dir, old, "prune");
  return id;
}

}  // namespace

Result<int64_t> writeSnapshot(const VaultSession& session, std::string_view rel, std::string_view kind,
                              std::string_view bytes, bool named, std::string_view label) {
  if (!session.vault) return NoHistoryPath(rel);
  if (versionDir(session.vault->paths, rel).empty()) return NoHistoryPath(rel);
  Result<VersionIndex> index = readIndex(session, rel);
  if (!index.ok()) return index.error();
  return writeSnapshotTo(session, rel, kind, bytes, named, label, std::move(index).value(), "");
}

Error forceAutoSnapshot(const VaultSession& session, std::string_view rel, std::string_view kind,
                        std::string_view bytes) {
  Result<VersionIndex> index = readIndex(session, rel);
  if (!index.ok()) return index.error();
  if (!index->versions.empty() && index->versions.back().hash == HashContent(bytes)) return Error();
  return writeSnapshot(session, rel, kind, bytes, false, "").error();
}

Result<std::string> ReadVersion(const VaultSession& session, std::string_view rel, int64_t id) {
  if (!session.vault) return NoHistoryPath(rel);
  const std::string dir = versionDir(session.vault->paths, rel);
  if (dir.empty()) return NoHistoryPath(rel);
  return gunzipFile(dir + "/" + BlobName(id));
}

Result<bool> DropVersion(const VaultSession& session, std::string_view rel, int64_t id) {
  Result<VersionIndex> index = readIndex(session, rel);
  if (!index.ok()) return index.error();
  const std::string dir = versionDir(session.vault->paths, rel);
  const size_t before = index->versions.size();
  std::erase_if(index->versions, [&](const VersionMeta& v) { return v.id == id; });
  if (index->versions.size() == before) return false;
  // The index first, as for pruning: it never names a removed blob.
  if (Error err = writeIndex(session, rel, *index)) return err;
  RemoveBlob(dir, id, "remove");
  return true;
}

// ---- Side effects of saves, moves and purges ------------------------------------------

namespace {

// MaybeSnapshot of the bytes `old` gives (into `buf`, or a view it keeps
// alive), asked for only once the clock says a version is due. `overlap`
// (may be null or empty) runs exactly once: beside the storing of a
// version (through ParallelFor), or after the item's lock is released when
// none is stored.
template <typename Old>
void SnapshotWhenDue(const VaultSession& session, std::string_view kind, std::string_view rel_path, Old old,
                     const std::function<void()>* overlap) {
  if (overlap && !*overlap) overlap = nullptr;
  // True when `overlap` has run.
  const auto store = [&]() -> bool {
    if (!session.vault) return false;
    const std::string rel = HistoryPath(rel_path);
    if (rel.empty()) return false;
    std::shared_ptr<std::mutex> mu = versionItemMu(session, rel);
    std::lock_guard<std::mutex> lock(*mu);
    Result<VersionIndex> index = readIndex(session, rel);
    if (!index.ok()) {
      QLOG("[version] read index failed (%s): %v", rel, index.error());
      return false;
    }
    // The clock first: within the gap neither the old text nor its hash is
    // needed.
    if (!index->versions.empty() && WallClockNs() - index->versions.back().id < kAutoSnapshotGapNs) return false;
    std::string buf;
    const std::optional<std::string_view> bytes = old(buf);
    if (!bytes || bytes->empty()) return false;
    std::string hash = HashContent(*bytes);
    if (!index->versions.empty() && index->versions.back().hash == hash) return false;
    Result<int64_t> id = NoHistoryPath(rel);
    ParallelFor(overlap ? 2 : 1, 2, [&](size_t i) {
      if (i == 1) {
        (*overlap)();
      } else {
        id = writeSnapshotTo(session, rel, kind, *bytes, false, "", std::move(index).value(), std::move(hash));
      }
    });
    if (!id.ok()) QLOG("[version] snapshot failed (%s): %v", rel, id.error());
    return true;
  };
  if (!store() && overlap) (*overlap)();
}

std::optional<std::string_view> FileBytes(const std::string& full, std::string& buf) {
  Result<std::string> text = ReadFile(full);
  if (!text.ok()) return std::nullopt;
  buf = std::move(text).value();
  return std::string_view(buf);
}

}  // namespace

void MaybeSnapshot(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                   std::string_view old_content) {
  MaybeSnapshotWhile(session, kind, rel_path, old_content, {});
}

void MaybeSnapshotWhile(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                        std::string_view old_content, const std::function<void()>& overlap) {
  if (old_content.empty()) {
    if (overlap) overlap();
    return;
  }
  SnapshotWhenDue(
      session, kind, rel_path, [&](std::string&) { return std::optional<std::string_view>(old_content); }, &overlap);
}

void MaybeSnapshotFile(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                       const std::string& full) {
  MaybeSnapshotFileWhile(session, kind, rel_path, full, {});
}

void MaybeSnapshotFileWhile(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                            const std::string& full, const std::function<void()>& overlap) {
  SnapshotWhenDue(
      session, kind, rel_path, [&](std::string& buf) { return FileBytes(full, buf); }, &overlap);
}

void MoveVersions(const VaultSession& session, std::string_view old_rel, std::string_view new_rel) {
  if (!session.vault) return;
  const std::string from = HistoryPath(old_rel);
  const std::string to = HistoryPath(new_rel);
  if (from.empty() || to.empty() || from == to) return;
  const std::string from_dir = versionDir(session.vault->paths, from);
  const std::string to_dir = versionDir(session.vault->paths, to);
  if (!IsDir(from_dir)) return;
  if (FileExists(to_dir)) {
    QLOG("[version] move target exists, leaving history at %s", from);
    return;
  }
  if (Error err = EnsureDir(DirName(to_dir), 0755)) {
    QLOG("[version] move mkdir failed (%s): %v", to, err);
    return;
  }
  if (Error err = RenameNoReplace(from_dir, to_dir)) {
    QLOG("[version] move history failed (%s→%s): %v", from, to, err);
  }
}

void MoveVersionsAbs(const VaultSession& session, std::string_view old_abs, std::string_view new_abs) {
  if (!session.vault) return;
  MoveVersions(session, vaultRelOf(session.vault->paths, old_abs), vaultRelOf(session.vault->paths, new_abs));
}

void PurgeVersions(const VaultSession& session, std::string_view rel) {
  if (!session.vault) return;
  const std::string dir = versionDir(session.vault->paths, rel);
  if (dir.empty()) return;
  if (Error err = RemoveTree(dir)) QLOG("[version] purge history failed (%s): %v", HistoryPath(rel), err);
}

}  // namespace qel
