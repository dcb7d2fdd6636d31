// The version history as the editors' history panel sees it: list, read,
// name, restore and delete the versions of a document, whiteboard, mind map
// or sheet. Items are named by kind and path: "doc" and the document's
// vault-relative path, or a library kind and the item's library name.
// The store itself is service/documents/version.h.
#ifndef QEL_SERVICE_ASSETS_VERSION_API_H_
#define QEL_SERVICE_ASSETS_VERSION_API_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

struct VaultSession;

// The kinds the version routes know (conversation histories are stored
// but not reachable here).
bool IsVersionedKind(std::string_view kind);

struct CurrentInfo {
  int64_t size = 0;
  int64_t mtime = 0;  // milliseconds since the Unix epoch
};

struct VersionInfo {
  int64_t id = 0;
  int64_t ts = 0;  // id / 1,000,000: milliseconds
  int64_t size = 0;
  std::string label;
  bool named = false;
};

struct VersionList {
  std::optional<CurrentInfo> current;  // none when the file cannot be examined
  std::vector<VersionInfo> versions;   // newest first
};

struct VersionedItem {
  std::string file;  // absolute
  std::string rel;   // vault-relative, "/" separators
};

// The file and history key of an item. Errors: the path rule's for "doc",
// the library name check's for the library kinds, and "未知类型" for any
// other kind.
Result<VersionedItem> resolveVersioned(const VaultSession& session, std::string_view kind, std::string_view path);

// Stores the current content as a named version (label trimmed, may be
// empty), whatever the newest version holds. With `content`, those bytes
// are stored instead (a text that an editor could not save, say): the file
// is not read, and need not exist.
Error SaveNamedVersion(const VaultSession& session, std::string_view kind, std::string_view path,
                       std::string_view label, std::optional<std::string_view> content = std::nullopt);
Result<VersionList> ListVersions(const VaultSession& session, std::string_view kind, std::string_view path);
// The bytes of version `id` (any blob of that name, listed or not).
Result<std::string> GetVersion(const VaultSession& session, std::string_view kind, std::string_view path, int64_t id);
// Stores the current content as an automatic version unless the newest
// version holds it, then saves version `id` through the kind's own save.
Error RestoreVersion(const VaultSession& session, std::string_view kind, std::string_view path, int64_t id);
// Deletes version `id`; "版本不存在" when the index does not list it.
Error PurgeOneVersion(const VaultSession& session, std::string_view kind, std::string_view path, int64_t id);

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_VERSION_API_H_
