/*
 * Turns the favourites JSON into in-memory lists and back, and supplies the path and the lock that
 * a caller combines into one read, change and write. Reading is strict: one malformed entry fails
 * the whole read, so a caller that stops there never writes back a shortened list. Neither the
 * reader nor the writer takes the lock itself.
 */
#include "service/documents/favfile.h"

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/pathutil.h"
#include "models/db.h"
#include "service/vault/statefile.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using ojson = nlohmann::ordered_json;

Error ParseError(const std::string& path, const std::string& why) {
  return Errorf("parse state file %s: %w", path, Error::New(why));
}

// A member that is a string, or "" when missing or null; false for any
// other type.
bool TextMember(const ojson& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // `out` is left untouched here, so the entry keeps its default value and the read goes on.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Missing, null and "" all leave `out` as it was and count as success; text that ParseTime
// rejects, or a member that is not a string, gives false.
bool TimeMember(const ojson& obj, const char* key, TimeValue* out) {
  std::string text;
  if (!TextMember(obj, key, &text)) return false;
  if (text.empty()) return true;
  Result<TimeValue> t = ParseTime(text);
  if (!t.ok()) return false;
  *out = *t;
  return true;
}

}  // namespace

std::string favoritesFilePath(const VaultPaths& paths) {
  if (paths.SystemDir.empty()) return "";
  return JoinPath(paths.SystemDir, ".state", "favorites.json");
}

Result<std::string> FavoritesFileOf(const VaultSession& session) {
  if (!session.vault) return ErrVaultNotOpen();
  std::string path = favoritesFilePath(session.vault->paths);
  if (path.empty()) return ErrVaultNotOpen();
  return path;
}

Result<favoritesFile> readFavoritesFile(const std::string& path) {
  ojson doc;
  if (Error err = readJSONFile(path, &doc)) {
    if (IsError(err, kErrNotExist)) return favoritesFile{};
    return err;
  }
  if (!doc.is_object()) return ParseError(path, "not a JSON object");
  favoritesFile file;
  if (auto it = doc.find("documents"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return ParseError(path, "documents is not a list");
    // Set before the loop so that an empty list in the file stays an empty list and is written
    // back as [], not as null.
    file.documents.emplace();
    for (const ojson& e : *it) {
      favoriteEntry entry;
      if (!e.is_object() || !TextMember(e, "path", &entry.path) || !TimeMember(e, "created_at", &entry.created_at)) {
        return ParseError(path, "malformed document favourite");
      }
      file.documents->push_back(std::move(entry));
    }
  }
  if (auto it = doc.find("assets"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return ParseError(path, "assets is not a list");
    file.assets.emplace();
    for (const ojson& e : *it) {
      assetFavoriteEntry entry;
      if (!e.is_object() || !TextMember(e, "kind", &entry.kind) || !TextMember(e, "path", &entry.path) ||
          !TimeMember(e, "created_at", &entry.created_at)) {
        return ParseError(path, "malformed asset favourite");
      }
      file.assets->push_back(std::move(entry));
    }
  }
  return file;
}

Error writeFavoritesFile(const std::string& path, const favoritesFile& file) {
  ojson doc = ojson::object();
  // Both keys are put in first: the ordered object then keeps documents ahead of assets, and a
  // list that is nullopt stays null.
  doc["documents"] = nullptr;
  doc["assets"] = nullptr;
  if (file.documents) {
    doc["documents"] = ojson::array();
    for (const favoriteEntry& e : *file.documents) {
      doc["documents"].push_back(ojson{{"path", e.path}, {"created_at", FormatRFC3339(e.created_at)}});
    }
  }
  if (file.assets) {
    doc["assets"] = ojson::array();
    for (const assetFavoriteEntry& e : *file.assets) {
      doc["assets"].push_back(ojson{{"kind", e.kind}, {"path", e.path}, {"created_at", FormatRFC3339(e.created_at)}});
    }
  }
  return writeJSONFileAtomic(path, doc);
}

std::mutex& FavoritesMutex() {
  // One mutex for the whole process, shared by all vaults. It is not recursive, so a function
  // passed to WithFavoritesFile must not call another operation that takes it.
  static std::mutex mu;
  return mu;
}

}  // namespace qel
