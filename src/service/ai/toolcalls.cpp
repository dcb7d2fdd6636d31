#include "service/ai/toolcalls.h"

namespace qel {

Error MergeToolCallDelta(std::vector<ToolCallPart>& calls, const ToolCallPart& delta) {
  int64_t slot = delta.index.value_or(static_cast<int64_t>(calls.size()));
  if (slot < 0 || slot > kMaxToolCallIndex) {
    return Errorf("stream: tool call index %d out of range 0..%d", slot, kMaxToolCallIndex);
  }
  while (static_cast<int64_t>(calls.size()) <= slot) {
    ToolCallPart empty;
    empty.index = static_cast<int64_t>(calls.size());
    empty.type = "function";
    calls.push_back(std::move(empty));
  }
  ToolCallPart& call = calls[slot];
  if (!delta.id.empty()) call.id = delta.id;
  if (!delta.type.empty()) call.type = delta.type;
  call.name += delta.name;
  call.arguments += delta.arguments;
  return Error();
}

}  // namespace qel
