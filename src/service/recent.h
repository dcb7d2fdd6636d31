// The list of recently saved and opened documents.
//
// Only the call the document save makes is declared so far; its body is in
// service/pending_features.cpp until this feature lands.
#ifndef QEL_SERVICE_RECENT_H_
#define QEL_SERVICE_RECENT_H_

#include <string_view>

#include "common/timefmt.h"

namespace qel {

struct VaultSession;

// Records that the document at the canonical path `rel_path` was saved and
// its file now has the modification time `mtime`.
void NoteRecentDocSaved(const VaultSession& session, std::string_view rel_path,
                        const TimeValue& mtime);

}  // namespace qel

#endif  // QEL_SERVICE_RECENT_H_
