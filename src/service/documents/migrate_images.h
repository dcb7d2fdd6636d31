// Images of older vaults, kept in personal/images and linked as
// "/images/...", moved into the attachments at vault open
// (MigrateLegacyImages) with their links rewritten in the
// documents and the stored chat messages.
//
// The old folder is the migration's state: it goes only when every image
// moved and every rewrite succeeded. Until then it also keeps the map of
// addresses already moved (".qel-image-map.json"), so a later open still
// rewrites the links of images an earlier, interrupted run moved.
#ifndef QEL_SERVICE_DOCUMENTS_MIGRATE_IMAGES_H_
#define QEL_SERVICE_DOCUMENTS_MIGRATE_IMAGES_H_

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// Old address -> new address ("/images/2023/a.png" -> "/attachments/2023/a.png").
using ImageAddressMap = std::map<std::string, std::string>;

// `text` with every old address of `map` replaced in one left-to-right pass:
// at each "/images/" that does not continue a longer path or word, the
// longest old address found there that is not itself followed by more of a
// file name. Replaced text is never looked at again.
std::string ReplaceImageAddresses(std::string_view text, const ImageAddressMap& map);

// The first free name in `folder`: base + ext, then base-1 + ext up to
// base-10000 + ext; empty when all are taken. A lookup failing other than
// by absence counts as taken, and so does a full path in `taken` (names
// already promised to other files).
std::string uniqueDestName(const std::string& folder, const std::string& base, const std::string& ext,
                           const std::set<std::string>* taken = nullptr);

// Rewrites the documents under personal/post and system that hold old
// addresses, saving each through the document save; returns how many were
// saved and sets *failed when a save failed.
int rewriteImageRefsInDocs(const VaultSession& session, const ImageAddressMap& map, bool* failed);

// Rewrites the stored chat messages (the conversation store's part); the
// number of messages changed.
Result<int> RewriteImageRefs(const VaultSession& session, const ImageAddressMap& map);

// The open-time migration on the current vault; logs its own failures.
void MigrateLegacyImages();

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_MIGRATE_IMAGES_H_
