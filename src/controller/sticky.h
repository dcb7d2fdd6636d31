// The sticky-wall routes (/api/stickies...): list the wall, save it whole,
// create one card, and apply or undo a change of one card's text by
// compare-and-set (the confirmations of the assistant's proposals). The
// rules live in service/assets/sticky.h.
#ifndef QEL_CONTROLLER_STICKY_H_
#define QEL_CONTROLLER_STICKY_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "models/sticky.h"

namespace qel {

// The body of a wall save, bound: {"stickies": [cards], "deleted": [ids]}.
struct StickyWallPost {
  std::vector<Sticky> cards;                        // the first kMaxStickies
  std::optional<std::vector<std::string>> deleted;  // null or missing: absent
  // The ids (in lower case) of the cards posted past the first kMaxStickies.
  std::unordered_set<std::string> tail_ids;
  // By position in `cards`: the card's member base_revision (a string; a
  // missing, null or empty one is nullopt). Empty when no card has one.
  std::vector<std::optional<std::string>> bases;
};
// Binds a wall save's body strictly: what a JSON decoder and then a strict
// bind of each card give. In a card unknown members are ignored, a missing
// or null member is the zero value, a member of the wrong type fails, and
// of two members of one name the last counts (so also in the body). An
// error when the body is not one JSON object of that shape: stickies
// missing, null or not an array (a post that names no wall must not clear
// it), a card that does not bind, deleted neither null nor an array of
// strings. Cards past the wall's limit are checked and then dropped as they
// are read, so a post of millions of cards costs no more memory than 5,000.
Result<StickyWallPost> BindStickyWall(std::string_view body);

// GET /api/stickies: 200 {"stickies": [...]} in wall order, each card with
// the "revision" of its file.
Response HandleListStickies(const Request& req);
// POST /api/stickies {"stickies": [...], "deleted": [...] | null}:
// 200 {"message": "保存成功", "added": [...], "conflicts": [...],
// "revisions": {id: revision of each card file written}}. A card may carry
// "base_revision", the revision it was made from ("none" for a new card):
// when a card to be written finds its file holding another, nothing is
// written and the reply is 409 {"error", "code": "revision_conflict",
// "revision", "conflicts": [{"id", "revision"}]}.
Response HandleSaveStickies(const Request& req);
// POST /api/stickies/create {"text", "list", "color"}: 200 {"sticky": card}.
Response HandleCreateSticky(const Request& req);
// POST /api/stickies/apply and /revert {"id", "text", "expect"}: 200
// {"sticky": card}; 409 with the current card when its text is no longer
// `expect`; 404 for an unknown id.
Response HandleApplyStickyEdit(const Request& req);
Response HandleRevertSticky(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_STICKY_H_
