// The sticky-note wall of a vault: one card file per card in
// personal/sticky (models/sticky.h), an in-memory picture of those files,
// the whole-wall listing and save, and the operations on one card that the
// AI assistant and its confirmations use. Every operation works on the
// wall of the session it is given.
//
// The picture and the sticky lock are the vault's (kept by its owner,
// service/vault/vault_state.h, and gone with it). Every operation holds the
// lock from start to end, file reads and writes and the legacy conversion
// (sticky_legacy.cpp) included. A session without an owner keeps no
// picture from one operation to the next.
#ifndef QEL_SERVICE_ASSETS_STICKY_H_
#define QEL_SERVICE_ASSETS_STICKY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "models/sticky.h"

namespace qel {

struct VaultPaths;
struct VaultSession;

// "便签不存在": the error of a missing card, tested with IsError.
extern const Error ErrStickyNotFound;
// "便签已被修改": a compare-and-set found another text.
extern const Error ErrStickyChanged;

// Every card of the wall in wall order (seq ascending, cards without seq
// last; then created, then id). Re-reads every card file each time. With
// `revisions`, the revision of each card's file (service/documents/
// revision.h) goes there, in the same order.
Result<std::vector<Sticky>> LoadStickies(const VaultSession& session, std::vector<std::string>* revisions = nullptr);

// A posted card whose file no longer holds the revision it was made from.
struct StaleSticky {
  std::string id;
  std::string revision;  // the file's current one ("none": no file)
};

struct StickySaveResult {
  std::vector<Sticky> added;      // stored cards the post lacked, kept
  std::vector<Sticky> conflicts;  // cards whose text the assistant changed
  // The id and new revision of every card file written.
  std::vector<std::pair<std::string, std::string>> revisions;
  // When not empty, the save was refused whole and nothing was written:
  // the posted cards to be written whose files hold other revisions than
  // their bases.
  std::vector<StaleSticky> stale;
};
// Saves a posted wall (the browser's order; the first kMaxStickies cards
// count). With `deleted` present (an empty list counts), stored cards
// neither posted nor deleted are kept and appended; absent, every stored
// card missing from the post is removed, but for the cards posted past the
// limit: those of `cards` and those named by `tail_ids` (lower-case ids,
// from a caller that kept only the first kMaxStickies). Only files whose
// bytes change are written. The cards are taken by value: a caller done
// with them moves them in, and they are not copied again.
// `bases` (by position in `cards`; nullopt or missing for none) holds the
// revision each card was made from ("none" for a card new to the wall):
// when the file of a card that is to be written holds another (a change
// made outside since), nothing at all is written and the result's `stale`
// lists those cards.
Result<StickySaveResult> SaveStickies(const VaultSession& session, std::vector<Sticky> cards,
                                      const std::optional<std::vector<std::string>>& deleted,
                                      const std::unordered_set<std::string>& tail_ids = {},
                                      const std::vector<std::optional<std::string>>& bases = {});

// The current revision of the file of the card `id` (exactly as spelled):
// "none" when there is none. An invalid id is refused.
Result<std::string> StickyRevision(const VaultSession& session, std::string_view id);

// One card by id (exact, else ignoring case), as read from its file.
Result<Sticky> GetSticky(const VaultSession& session, std::string_view id);
// Creates a card at the end of the wall (list "默认" when blank, a random
// colour unless `color` is one of the six, ai_rev 1).
Result<Sticky> AppendSticky(const VaultSession& session, std::string_view text, std::string_view list,
                            std::string_view color);

struct StickyEdit {
  Sticky card;           // see EditStickyText
  std::string previous;  // the text before the call
};
// Changes one card's text through `edit` (current text -> new text), under
// the lock; `edit` must not call back into the wall. A change raises ai_rev
// and sets updated. On an error, `card` (where the caller wants it) holds
// the card as it stands, or is empty.
using StickyEditFn = std::function<Result<std::string>(const std::string& current)>;
Error EditStickyText(const VaultSession& session, std::string_view id, const StickyEditFn& edit, StickyEdit* out);
// Compare-and-set: sets the text only when the current text is exactly
// `expect`; ErrStickyChanged (with the current card in *out) otherwise.
Error SetStickyTextIf(const VaultSession& session, std::string_view id, std::string_view text, std::string_view expect,
                      Sticky* out);

// The card's title for lists: its first non-empty line without heading,
// list, task or quote marks (and bold around the whole line), 60 chars;
// "（空白便签）" for a blank card.
std::string StickyTitle(std::string_view text);

// --- Internal to the sticky service (sticky.cpp, sticky_legacy.cpp) -----------

namespace sticky_internal {
// Converts the older forms (folder 便签, file 便签.md) into personal/sticky;
// the caller holds the sticky lock. True when the folder was made anew (a
// picture of it is then out of date).
Result<bool> EnsureStickyMigrated(const VaultPaths& paths);
// The legacy single file's cards, unsanitised.
std::vector<Sticky> ParseStickies(std::string_view bytes);
Sticky ParseStickyComment(std::string_view line);
}  // namespace sticky_internal

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_STICKY_H_
