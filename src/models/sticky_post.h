// The body of a wall save (POST /api/stickies): {"stickies": [cards],
// "deleted": [ids]}, bound in one pass over the text. A wall of 5,000
// cards is a couple of megabytes, posted after every change; a decoded
// tree of it costs tens of milliseconds where this costs a few.
#ifndef QEL_MODELS_STICKY_POST_H_
#define QEL_MODELS_STICKY_POST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/sticky.h"

namespace qel {

struct StickyPost {
  std::vector<Sticky> cards;                         // null or missing: none
  std::optional<std::vector<std::string>> deleted;  // null or missing: absent
};

// Binds the body as a JSON decoder followed by StickyFromJSON for each card
// would: the last of two members of one name counts, unknown members are
// ignored, a null member is the zero value. An error when the body is not
// one valid JSON object (UTF-8, an optional byte order mark first, nothing
// after a NUL byte looked at) of that
// shape: stickies not an array, a card not an object or with a member of
// the wrong type, deleted not an array of strings.
Result<StickyPost> ParseStickyPost(std::string_view body);

namespace sticky_internal {
// The same through a decoded tree and StickyFromJSON; for tests that check
// both bind the same.
Result<StickyPost> ParseStickyPostWithDOM(std::string_view body);
}  // namespace sticky_internal

}  // namespace qel

#endif  // QEL_MODELS_STICKY_POST_H_
