/*
 * Keeps the list of recently used vaults in a JSON file and picks a vault root when asked. Each
 * change reads the whole list, edits it and writes it back under one hold of g_recent_mu. The two
 * Locked helpers expect that lock to be held, while RecentVaults takes it, and one thread cannot
 * take a std::mutex twice, so code that holds it must not call RecentVaults. The front of the list
 * matters: RecordVaultUse puts the vault in use there and ChooseVaultRoot falls back on it.
 */
#include "common/recent_vaults.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/configdir.h"
#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/timefmt.h"
#include "common/vault_paths.h"

namespace qel {

namespace {

// Serialises every read-modify-write of vaults.json within the process, so
// two writers neither interleave nor drop each other's change.
std::mutex g_recent_mu;

// No configuration path, no file yet and a JSON null all read as an empty list. One malformed
// entry fails the whole read rather than being left out.
Result<std::vector<RecentVault>> ReadListLocked() {
  const std::string path = RecentVaultsPath();
  if (path.empty()) return std::vector<RecentVault>{};
  Result<std::string> data = ReadFile(path, size_t{16} << 20);
  if (!data.ok()) {
    if (IsError(data.error(), kErrNotExist)) return std::vector<RecentVault>{};
    return data.error();
  }
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Errorf("parse recent vaults file: %w", Error::New("invalid JSON"));
  std::vector<RecentVault> list;
  if (doc.is_null()) return list;
  if (!doc.is_array()) return Errorf("parse recent vaults file: %w", Error::New("not an array"));
  for (const auto& item : doc) {
    if (item.is_null()) {
      list.push_back({});
      continue;
    }
    if (!item.is_object()) return Errorf("parse recent vaults file: %w", Error::New("entry is not an object"));
    RecentVault v;
    // An absent or null member leaves its field empty, while another type is an error. Members
    // other than these three are not carried over when the list is written back.
    for (auto [key, field] : {std::pair{"path", &v.path}, {"last_opened", &v.last_opened}, {"name", &v.name}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return Errorf("parse recent vaults file: %w", Errorf("member %s is not a string", key));
      }
      *field = it->get<std::string>();
    }
    list.push_back(std::move(v));
  }
  return list;
}

Error WriteListLocked(const std::vector<RecentVault>& list) {
  const std::string path = RecentVaultsPath();
  if (path.empty()) return Error::New("write recent vaults: no configuration folder");
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& v : list) {
    nlohmann::ordered_json item;
    item["path"] = v.path;
    item["last_opened"] = v.last_opened;
    if (!v.name.empty()) item["name"] = v.name;
    doc.push_back(std::move(item));
  }
  if (Error err = EnsureDir(DirName(path), 0755)) return err;
  // Written atomically: a torn write would lose the whole list.
  return WriteFileAtomic(path, DumpJSON(doc, 2), 0644);
}

std::string Now() { return FormatRFC3339(NowLocal()); }

Result<std::string> AbsoluteRoot(std::string_view value) {
  Result<std::string> abs = AbsPath(value);
  if (!abs.ok()) return Errorf("resolve vault path %q: %w", value, abs.error());
  return abs;
}

}  // namespace

Result<std::vector<RecentVault>> RecentVaults() {
  std::lock_guard<std::mutex> lock(g_recent_mu);
  return ReadListLocked();
}

void RecordVaultUse(std::string_view root) {
  std::lock_guard<std::mutex> lock(g_recent_mu);
  Result<std::vector<RecentVault>> read = ReadListLocked();
  std::vector<RecentVault> list;
  if (!read.ok()) {
    QLOG("common: failed to read recent vaults: %v", read.error());
  } else {
    list = std::move(read).value();
  }
  std::string name;
  std::vector<RecentVault> next;
  next.push_back(RecentVault{std::string(root), Now(), {}});
  // Entries for this root are dropped, as the new front entry replaces them, but their name is
  // kept: the list B, A named x becomes A named x, B when A is used.
  for (auto& v : list) {
    if (v.path == root) {
      name = v.name;
    } else {
      next.push_back(std::move(v));
    }
  }
  next.front().name = name;
  if (next.size() > kMaxRecentVaults) next.resize(kMaxRecentVaults);
  if (Error err = WriteListLocked(next)) QLOG("common: failed to write recent vaults: %v", err);
}

Error SetVaultName(std::string_view root, std::string_view name) {
  std::lock_guard<std::mutex> lock(g_recent_mu);
  // A name equal to the folder's own is stored as empty, and VaultDisplayName then falls back on
  // the folder name: for a root ending in /notes, the name notes is stored as empty.
  std::string stored = name == BaseName(root) ? std::string() : std::string(name);
  Result<std::vector<RecentVault>> read = ReadListLocked();
  if (!read.ok()) return read.error();
  std::vector<RecentVault> list = std::move(read).value();
  bool found = false;
  for (auto& v : list) {
    // A known vault keeps its place and its last_opened; only a vault not yet listed goes to the
    // front with the current time.
    if (v.path == root) {
      v.name = stored;
      found = true;
      break;
    }
  }
  if (!found) {
    list.insert(list.begin(), RecentVault{std::string(root), Now(), stored});
    if (list.size() > kMaxRecentVaults) list.resize(kMaxRecentVaults);
  }
  return WriteListLocked(list);
}

std::string VaultDisplayName(std::string_view root) {
  if (root.empty()) return {};
  Result<std::vector<RecentVault>> list = RecentVaults();
  if (list.ok()) {
    for (const auto& v : *list) {
      if (v.path == root) {
        if (!v.name.empty()) return v.name;
        break;
      }
    }
  }
  return BaseName(root);
}

Error ForgetVault(std::string_view root) {
  std::lock_guard<std::mutex> lock(g_recent_mu);
  Result<std::vector<RecentVault>> read = ReadListLocked();
  if (!read.ok()) return read.error();
  std::vector<RecentVault> list;
  for (auto& v : *read) {
    // A root that is not listed leaves the entries as they were, and that is no error.
    if (v.path != root) list.push_back(std::move(v));
  }
  return WriteListLocked(list);
}

// The order is the flag, QEL_VAULT, the front of the recent list, then a document folder under the
// project root, with an error if none applies. The true marks a root given by flag or environment.
Result<ChosenVault> ChooseVaultRoot(std::string_view flag_value) {
  std::string_view value = flag_value;
  const char* env = std::getenv("QEL_VAULT");
  if (value.empty() && env && *env) value = env;
  if (!value.empty()) {
    Result<std::string> root = AbsoluteRoot(value);
    if (!root.ok()) return root.error();
    return ChosenVault{*root, true};
  }
  // A list that cannot be read is passed over like an empty one, so the search goes on.
  if (Result<std::vector<RecentVault>> list = RecentVaults(); list.ok() && !list->empty()) {
    return ChosenVault{list->front().path, false};
  }
  std::string document = JoinPath(ProjectRoot(), "document");
  if (IsDir(document)) return ChosenVault{document, false};
  return Error::New(
      "no vault specified: pass --vault <path> (or -v), set the QEL_VAULT environment variable, "
      "or run once with --vault so it is remembered for future runs");
}

}  // namespace qel
