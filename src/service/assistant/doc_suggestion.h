// An AI document suggestion turned into the revised document: the reply's
// patch blocks applied where they match, the edit loop to finish the job,
// and, only when that brings nothing usable, one full rewrite by the chat
// model. The result goes back to the page for review; nothing is saved.
//
// No state: every call reads the document afresh.
#ifndef QEL_SERVICE_ASSISTANT_DOC_SUGGESTION_H_
#define QEL_SERVICE_ASSISTANT_DOC_SUGGESTION_H_

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// Documents longer than this many characters get no full rewrite.
inline constexpr size_t kFullRewriteMaxRunes = 20000;

// The revised text of the document at `path` (vault-relative) for a chat
// reply's `suggestion` (its text without the patch block), the user's
// `instruction` and the reply's `patch` ("" when it had none). Errors: the
// read's ("读取文档失败: %w"), the context's once it has ended, a transient
// provider error of the loop (no rewrite is tried then), and those of the
// full rewrite: too long a document, the model's, an empty or truncated
// answer.
Result<std::string> ApplyDocSuggestion(const Context& ctx, const VaultSession& session, std::string_view path,
                                       std::string_view instruction, std::string_view suggestion,
                                       std::string_view patch);

// The system text of the full rewrite, with the English language rule when
// the document's content language is "en-US".
std::string fullRewriteSystemPrompt(std::string_view doc);

// One streamed completion of the chat model (no tools, no deep thinking)
// asking for the whole revised document; retried once after a transient
// provider error, each attempt from empty text. The answer as streamed.
Result<std::string> runEditModel(const Context& ctx, std::string_view system, std::string_view doc,
                                 std::string_view instruction, std::string_view suggestion);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_DOC_SUGGESTION_H_
