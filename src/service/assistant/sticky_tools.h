// The chat tools over the sticky-note wall: list_stickies and read_sticky
// read cards; create_sticky stages a new card and update_sticky a new text
// for one (exact fragment edits or a whole rewrite). Nothing is written
// here: the page creates the card, or sets the text as a compare-and-set
// against the text read, once the user confirms the card.
#ifndef QEL_SERVICE_ASSISTANT_STICKY_TOOLS_H_
#define QEL_SERVICE_ASSISTANT_STICKY_TOOLS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "models/sticky.h"
#include "service/assistant/chat_tools.h"

namespace qel {

// The list a card with a blank list belongs to.
inline constexpr std::string_view kDefaultStickyList = "默认";
// A card's text may hold this many characters (as on the wall).
inline constexpr size_t kStickyTextMaxRunes = 20000;
// A listing shows this much of each card and this much in all.
inline constexpr size_t kStickyExcerptRunes = 500;
inline constexpr size_t kStickyListMaxBytes = 30000;

// The tools on the wall of the turn's vault; creating a card only stages a
// proposal, which the page confirms (POST /api/stickies/create).
ChatToolResult execListStickies(const VaultSession& session, std::string_view args);
ChatToolResult execReadSticky(const VaultSession& session, std::string_view args);
ChatToolResult execCreateSticky(std::string_view args);
ChatToolResult execUpdateSticky(const VaultSession& session, std::string_view args);

// One card's block in a listing: "- [id] title｜state…\n" and its text's
// first kStickyExcerptRunes characters, each line indented by two blanks.
std::string renderStickyListEntry(const Sticky& card);

// A sticky proposal: kind, path = id, content = {"id", "title", "list"}
// (stored with the reply), and the live payload {id, title, list, then the
// members of `extra`}.
ToolEvent stickyProposalEvent(std::string_view kind, std::string_view id, std::string_view title,
                              std::string_view list, const nlohmann::json& extra);

// list_stickies, read_sticky, create_sticky and update_sticky.
std::vector<ChatTool> stickyTools();

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_STICKY_TOOLS_H_
