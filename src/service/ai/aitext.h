// The small text tasks around the language model that several features
// share: the content language of a text, the JSON object of a reply, a text
// without its patch blocks, and the topics of an assistant reply.
//
// No state: any number of callers may run these at once. Model errors pass
// through unchanged so that callers can tell permanent from passing
// failures.
#ifndef QEL_SERVICE_AI_AITEXT_H_
#define QEL_SERVICE_AI_AITEXT_H_

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

// The topics of an assistant reply as one comma-separated text (trimmed,
// maybe empty). Patch blocks do not count; a reply with nothing else asks
// no model.
Result<std::string> GenerateConvTopics(const Context& ctx, std::string_view title, std::string_view text);

// "zh-CN" for a text with Han characters at least half as many as its
// ASCII letters, "en-US" for one with ASCII letters otherwise, else the
// saved UI locale or the system locale.
std::string contentLanguage(std::string_view text);

// From the first "{" to the last "}" of the trimmed reply; the trimmed
// reply when there is no such pair.
std::string extractJSON(std::string_view reply);

// The text with every ```qel-patch block replaced by `with`.
std::string ReplacePatchBlocks(std::string_view text, std::string_view with);

}  // namespace qel

#endif  // QEL_SERVICE_AI_AITEXT_H_
