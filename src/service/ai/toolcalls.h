// Assembling the tool calls of a streamed answer from their fragments.
#ifndef QEL_SERVICE_AI_TOOLCALLS_H_
#define QEL_SERVICE_AI_TOOLCALLS_H_

#include <vector>

#include "common/error.h"
#include "service/ai/openai_client.h"

namespace qel {

// Highest tool-call index a stream may use; a larger or negative one is
// refused rather than filled up to.
constexpr int64_t kMaxToolCallIndex = 128;

// Merges one fragment into the calls gathered so far: its slot is its index,
// or a new call after the others when it has none; missing slots up to it
// are empty "function" calls. A non-empty id or type replaces the slot's,
// the name and argument fragments are appended.
Error MergeToolCallDelta(std::vector<ToolCallPart>& calls, const ToolCallPart& delta);

}  // namespace qel

#endif  // QEL_SERVICE_AI_TOOLCALLS_H_
