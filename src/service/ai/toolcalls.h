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

// Most bytes of name and arguments one call may gather, and all calls of
// one answer together. A call that would pass either keeps no arguments and
// is marked `arguments_cut`: it is answered with a refusal, never run nor
// sent back in full.
constexpr size_t kMaxToolCallBytes = size_t{1} << 20;
constexpr size_t kMaxToolCallsBytes = size_t{4} << 20;

// The slot of a fragment among `count` calls gathered so far: its index,
// or a new call after the others when it has none; an error for an index
// out of 0..kMaxToolCallIndex.
Result<size_t> ToolCallSlot(size_t count, std::optional<int64_t> index);

// Merges one fragment into the calls gathered so far, in the slot that
// ToolCallSlot gives; missing slots up to it are empty "function" calls. A
// non-empty id or type replaces the slot's, the name and argument
// fragments are appended within the limits above.
Error MergeToolCallDelta(std::vector<ToolCallPart>& calls, const ToolCallPart& delta);

}  // namespace qel

#endif  // QEL_SERVICE_AI_TOOLCALLS_H_
