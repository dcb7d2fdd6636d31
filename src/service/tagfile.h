// The manual tags of a document kept in a sidecar file beside it.
//
// Only the call the trash restore makes is declared so far; its body is in
// service/pending_features.cpp until this feature lands.
#ifndef QEL_SERVICE_TAGFILE_H_
#define QEL_SERVICE_TAGFILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

struct VaultSession;

// Writes the sidecar of the document at the canonical path `rel_path` with
// `tags`, or deletes it for an empty list.
Error writeDocTagsSidecar(const VaultSession& session, std::string_view rel_path,
                          const std::vector<std::string>& tags);

}  // namespace qel

#endif  // QEL_SERVICE_TAGFILE_H_
