// Distilling a conversation into a note: a model writes one Markdown note
// from a plain transcript of the conversation; the heading is added when
// the model gave none, then a list of the documents the assistant read and
// a dated footer, and the note is saved under a free name in a folder of
// personal/post.
#ifndef QEL_SERVICE_ASSISTANT_DISTILL_H_
#define QEL_SERVICE_ASSISTANT_DISTILL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "models/conversation.h"
#include "service/vault/vault_session.h"

namespace qel {

struct DistilledNote {
  std::string rel_path;
  std::string title;  // the note's heading, not the file name made from it
};

// Writes a note distilled from conversation `conversation_id` into `folder`
// (vault-relative, personal/post when blank). Errors: id 0, an empty
// conversation (no model is asked), the model's (unchanged, AI
// configuration errors included), an empty answer, a folder outside
// personal/post and the save's. Nothing is saved on failure. The model
// call has 120 s; the caller's context bounds the rest.
Result<DistilledNote> DistillConversation(const Context& ctx, const VaultSession& session, uint64_t conversation_id,
                                          std::string_view folder);

// One document the assistant read in the conversation.
struct convSource {
  std::string RelPath;
  std::string Title;
};

// "用户：" / "助手：" and each message's text, blank-line separated; patch
// blocks, empty messages and the bare image and attachment placeholders
// left out.
std::string buildDistillTranscript(const std::vector<ChatMessage>& msgs);
// The documents the assistant's doc_read events name, each once, in first
// reading order, titled by their index row or else by their file name.
std::vector<convSource> collectConvSources(const VaultSession& session, const std::vector<ChatMessage>& msgs);
// "## 来源" (or "## Sources" for "en-US") with one link line a source; ""
// without sources.
std::string renderSourcesSectionForLocale(const std::vector<convSource>& sources, std::string_view locale);
// The text of the first "# " heading line; "" when none.
std::string firstHeading(std::string_view text);
// The title of the first user message with text, else "对话笔记".
std::string fallbackTitle(const std::vector<ChatMessage>& msgs);
// The text without a code fence wrapped around it, also when the closing
// fence is missing or followed by more text.
std::string stripWholeCodeFence(std::string_view text);
// A free document path for the title in the folder: "<name>.md", else
// "<name> (N).md" for the first free N up to 10000.
Result<std::string> uniqueDistillPath(const VaultSession& session, std::string_view folder, std::string_view title);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_DISTILL_H_
