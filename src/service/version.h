// The version history: snapshots of earlier texts of vault files.
//
// Only the call the document save makes is declared so far; its body is in
// service/pending_features.cpp until this feature lands.
#ifndef QEL_SERVICE_VERSION_H_
#define QEL_SERVICE_VERSION_H_

#include <string_view>

namespace qel {

struct VaultSession;

// Offers the text a file held before it is overwritten as a snapshot of
// `kind` ("doc" for documents) for the canonical path `rel_path`. The
// history decides whether to keep it and only logs its own failures.
void MaybeSnapshot(const VaultSession& session, std::string_view kind, std::string_view rel_path,
                   std::string_view old_content);

}  // namespace qel

#endif  // QEL_SERVICE_VERSION_H_
