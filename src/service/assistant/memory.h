// The assistant's long-term memory: the document system/ai-memory.md of
// the vault, which every chat turn carries as a block of its prompt, and the
// save_memory tool, which stages a new text of it for the user to confirm.
// Nothing is cached and nothing is written here: the page saves the
// document through the document route when the user applies the card.
#ifndef QEL_SERVICE_ASSISTANT_MEMORY_H_
#define QEL_SERVICE_ASSISTANT_MEMORY_H_

#include <string>
#include <string_view>
#include <vector>

#include "service/assistant/chat_tools.h"
#include "service/vault/vault_session.h"

namespace qel {

inline constexpr std::string_view kMemoryDocPath = "system/ai-memory.md";
// What a memory document made by save_memory begins with.
inline constexpr std::string_view kMemoryHeader =
    "# AI 助手长期记忆\n\n本文件由 AI 助手维护：记录用户明确要求长期记住的偏好与约定，对所有会话生效。可手动编辑。\n";
// The memory reaches the prompt cut to this many characters.
inline constexpr size_t kMemoryBlockMaxRunes = 2000;
// Past this many bytes a staged memory comes with the advice to merge
// entries.
inline constexpr size_t kMemoryLongBytes = 12000;

// The memory as a block for the model, beginning with two line breaks and
// "【长期记忆】", the "（当前为空）" form when the document cannot be read;
// it always ends with the maintenance note.
std::string buildMemoryBlock(const VaultSession& session);

// save_memory: an append stages the document with one more dated entry
// "- [YYYY-MM-DD] <entry>" (the local date), a rewrite the given text. The
// memory_pending event holds the label and the whole new text; the live
// event also carries, never stored, {mode, entry (the dated line of an
// append), base (the text read, null without a document)}, so the page can
// apply it against the document as it is at confirmation.
ChatToolResult execSaveMemory(const VaultSession& session, std::string_view args);

// save_memory.
std::vector<ChatTool> memoryTools();

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_MEMORY_H_
