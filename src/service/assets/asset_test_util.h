// What tests save through the asset store (service/assets/asset.h).
#ifndef QEL_SERVICE_ASSETS_ASSET_TEST_UTIL_H_
#define QEL_SERVICE_ASSETS_ASSET_TEST_UTIL_H_

#include <string_view>

#include "service/assets/asset.h"

namespace qel {

// SaveAsset of `data` that is checked only as it is laid out, in the same
// pass, at most `max_depth` deep: the save route, whose body scan leaves
// its data member to this (ScanJSONMembersDeferring). Data from outside is
// held to more than a stored document: it must be UTF-8 and nest at most
// kMaxAssetDepth deep. Data that is not one
// valid value fails with the file untouched, no version stored and no
// folder made; the error need not say so (a caller that must tell asks
// ScanJSON).
Error SaveUncheckedAsset(const VaultSession& session, const AssetKind& kind, std::string_view name,
                         std::string_view data, int max_depth = kMaxJSONDepth);

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_ASSET_TEST_UTIL_H_
