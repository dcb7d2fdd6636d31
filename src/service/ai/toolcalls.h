// Assembling the tool calls of a streamed answer from their fragments.
#ifndef QEL_SERVICE_AI_TOOLCALLS_H_
#define QEL_SERVICE_AI_TOOLCALLS_H_

#include <cstddef>
#include <optional>
#include <vector>

#include "common/error.h"
#include "service/ai/openai_client.h"

namespace qel {

// Highest tool-call index a stream may use; a larger or negative one is
// refused rather than filled up to.
constexpr int64_t kMaxToolCallIndex = 128;

// Most bytes one call may gather (its id, type, name and arguments). A call
// that would pass it keeps no arguments and is marked `arguments_cut`: it
// is answered with a refusal, never run nor sent back in full. (What all
// calls of an answer may bring is the streamed call's limit, llm.h.)
constexpr size_t kMaxToolCallBytes = size_t{1} << 20;

// The slot of a fragment among `count` calls gathered so far: its index,
// or a new call after the others when it has none; an error for an index
// out of 0..kMaxToolCallIndex.
Result<size_t> ToolCallSlot(size_t count, std::optional<int64_t> index);

// Merges one fragment into the calls gathered so far, in the slot that
// ToolCallSlot gives; missing slots up to it are empty "function" calls. A
// non-empty id or type replaces the slot's, the name and argument
// fragments are appended within the limit above.
Error MergeToolCallDelta(std::vector<ToolCallPart>& calls, const ToolCallPart& delta);

}  // namespace qel

#endif  // QEL_SERVICE_AI_TOOLCALLS_H_
