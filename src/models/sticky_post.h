// The body of a wall save (POST /api/stickies): {"stickies": [cards],
// "deleted": [ids]}, bound in one pass over the text. A wall of 5,000
// cards is a couple of megabytes, posted after every change; a decoded
// tree of it costs tens of milliseconds where this costs a few.
#ifndef QEL_MODELS_STICKY_POST_H_
#define QEL_MODELS_STICKY_POST_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "models/sticky.h"

namespace qel {

// What ParseStickyPost refuses a body with (tested with IsError).
extern const Error ErrNotAStickyPost;

struct StickyPost {
  std::vector<Sticky> cards;                         // the first kMaxStickies
  std::optional<std::vector<std::string>> deleted;  // null or missing: absent
  // The ids (in lower case) of the cards posted past the first kMaxStickies:
  // stored cards of these ids are not removed for being missing from cards.
  std::unordered_set<std::string> tail_ids;
  // Bound with a memo: for each card, the index of the card of the memo's
  // post whose object had exactly its bytes (and so bound to it), or -1.
  std::vector<int32_t> same_as;
};

// What binding one post keeps for binding the next. The page posts the
// whole wall after every change, so a post mostly repeats the last one
// byte for byte: a card whose object lies in what the two texts share from
// the front, or from the back, binds to what it bound to before without
// being read again, and only the text between is checked.
struct StickyPostMemo {
  std::string text;  // the last post's text, after the steps below
  struct Span {
    size_t begin, end;
  };
  std::vector<Span> spans;    // where each of its cards' objects stood
  std::vector<Sticky> cards;  // and what each bound to; see ParseStickyPost
};

// Binds the body as a JSON decoder followed by StickyFromJSON for each card
// would: the last of two members of one name counts, unknown members are
// ignored, a null member is the zero value. An error when the body is not
// one valid JSON object (UTF-8, an optional byte order mark first, nothing
// after a NUL byte looked at) of that
// shape: stickies missing, null or not an array (a post that names no wall
// must not clear it), a card not an object or with a member of the wrong
// type, deleted not an array of strings. Cards past the wall's limit of
// kMaxStickies are checked like the others and then dropped as they are
// read, so a post of millions of cards costs no more memory than 5,000.
Result<StickyPost> ParseStickyPost(std::string_view body);
// The same, reusing what *memo kept of the last post; afterwards *memo
// describes this post, its cards moved out into the result. Hand them back
// (memo->cards = std::move(post->cards)) for the next post to reuse them;
// a memo without them is only a cost. A refused body empties the memo.
Result<StickyPost> ParseStickyPost(std::string_view body, StickyPostMemo* memo);

namespace sticky_internal {
// The same through a decoded tree and StickyFromJSON; for tests that check
// both bind the same.
Result<StickyPost> ParseStickyPostWithDOM(std::string_view body);
}  // namespace sticky_internal

}  // namespace qel

#endif  // QEL_MODELS_STICKY_POST_H_
