// Proposal bookkeeping of a chat turn: a change target proposed more than
// once in a turn keeps only its last proposal, and a reply that points the
// user to a card below it without any proposal behind it is recognised, so
// that the turn and the history can correct it.
#ifndef QEL_SERVICE_ASSISTANT_PROPOSALS_H_
#define QEL_SERVICE_ASSISTANT_PROPOSALS_H_

#include <string_view>
#include <vector>

#include "models/conversation.h"

namespace qel {

// True when the text names a confirmation card ("应用修改", "下方卡片", ...)
// and holds no ```qel-patch fence (a reply with a patch rightly points to
// the change preview).
bool replyClaimsCard(std::string_view text);

// True when an event is a proposal or a direct write of an older version.
bool hasProposalEvent(const std::vector<ToolEvent>& events);

// The events with every proposal (kind and non-empty path) that a later
// proposal of the same kind and path supersedes left out, each logged; the
// order of the rest is kept.
std::vector<ToolEvent> collapseRepeatedProposals(const std::vector<ToolEvent>& events);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_PROPOSALS_H_
