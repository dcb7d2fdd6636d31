// Chat links: the one-text name by which the page tells the chat which
// vault item is open (a request's current_doc) or @-referenced (its refs):
//   "mindmap:" name, "whiteboard:" name, "sheet:" name   a library item
//   "sticky:" id                                         a sticky card
//   anything else                                        a document path
// and the context blocks the chat turn gives the model for mind maps,
// whiteboards, sheets and sticky cards: a link block for the item linked
// to the conversation (with what the model may do with it), a shorter
// reference block for an @-referenced one. Blocks never fail: an item that
// cannot be read or parsed becomes a sentence telling the model to say so.
// Documents get their blocks from the chat turn itself.
#ifndef QEL_SERVICE_ASSISTANT_CHAT_LINKS_H_
#define QEL_SERVICE_ASSISTANT_CHAT_LINKS_H_

#include <string>
#include <string_view>

namespace qel {

struct VaultPaths;
struct VaultSession;

struct ChatLink {
  std::string kind;  // "mindmap", "whiteboard", "sheet", "sticky", "doc"
  std::string target;
};

// The kind by the link's prefix (exact case); the target is the rest as it
// is, possibly empty. A link without a prefix is a document path.
ChatLink parseChatLink(std::string_view link);

// Whether the link's target is a file of the vault of `paths`: a library
// item's file (named as the library names it), or a document path (a
// regular file, not a folder). Sticky links, empty links and refused names
// or paths give false.
bool ChatLinkExists(const VaultPaths& paths, std::string_view link);

// The link blocks of a linked mind map, whiteboard or sheet.
std::string buildMindmapLinkContext(const VaultSession& session, std::string_view name);
std::string buildWhiteboardLinkContext(const VaultSession& session, std::string_view name);
std::string buildSheetLinkContext(const VaultSession& session, std::string_view name);

// The reference blocks of an @-referenced item (a card id for stickies,
// read from the current vault's wall).
std::string buildMindmapRefContext(const VaultSession& session, std::string_view name);
std::string buildWhiteboardRefContext(const VaultSession& session, std::string_view name);
std::string buildSheetRefContext(const VaultSession& session, std::string_view name);
std::string buildStickyRefContext(const VaultSession& session, std::string_view id);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CHAT_LINKS_H_
