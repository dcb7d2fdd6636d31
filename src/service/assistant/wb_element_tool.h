// The chat tool create_whiteboard_elements: the model draws a new
// whiteboard element by element; a drawing that passes the element check is
// staged for the page's card, where the user previews it and picks the
// folder it is saved in. Nothing is written here.
#ifndef QEL_SERVICE_ASSISTANT_WB_ELEMENT_TOOL_H_
#define QEL_SERVICE_ASSISTANT_WB_ELEMENT_TOOL_H_

#include <string_view>
#include <vector>

#include "service/assistant/chat_tools.h"
#include "service/vault/vault_session.h"

namespace qel {

// The largest staged drawing, in bytes of its payload.
inline constexpr size_t kWbMaxPayload = 120000;

// Checks the name, the summary and the elements and stages a
// "whiteboard_elements_pending" event whose content is {"summary",
// "elements"}: the elements as the model sent them, compacted, their
// members in the order sent.
ChatToolResult execCreateWhiteboardElements(const VaultSession& session, std::string_view args);

// The tool as the registry offers it.
std::vector<ChatTool> whiteboardElementTools();

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_WB_ELEMENT_TOOL_H_
