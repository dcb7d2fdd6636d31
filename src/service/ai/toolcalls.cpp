#include "service/ai/toolcalls.h"

namespace qel {

Result<size_t> ToolCallSlot(size_t count, std::optional<int64_t> index) {
  const int64_t slot = index.value_or(static_cast<int64_t>(count));
  if (slot < 0 || slot > kMaxToolCallIndex) {
    return Errorf("stream: tool call index %d out of range 0..%d", slot, kMaxToolCallIndex);
  }
  return static_cast<size_t>(slot);
}

Error MergeToolCallDelta(std::vector<ToolCallPart>& calls, const ToolCallPart& delta) {
  Result<size_t> slot = ToolCallSlot(calls.size(), delta.index);
  if (!slot.ok()) return slot.error();
  while (calls.size() <= *slot) {
    ToolCallPart empty;
    empty.index = static_cast<int64_t>(calls.size());
    empty.type = "function";
    calls.push_back(std::move(empty));
  }
  ToolCallPart& call = calls[*slot];
  auto cut = [&] {
    // Its arguments are dropped now, so that no later fragment grows them.
    call.arguments_cut = true;
    std::string().swap(call.arguments);
  };
  // Each part is taken while the call stays within its limit; the first
  // that does not fit cuts the call.
  auto take = [&](std::string& part, std::string_view piece, bool append) {
    if (piece.empty()) return;
    const size_t now = call.id.size() + call.type.size() + call.name.size() + call.arguments.size();
    if (now - (append ? 0 : part.size()) + piece.size() > kMaxToolCallBytes) return cut();
    if (append) {
      part.append(piece);
    } else {
      part.assign(piece);
    }
  };
  take(call.id, delta.id, false);
  take(call.type, delta.type, false);
  take(call.name, delta.name, true);
  if (!call.arguments_cut) take(call.arguments, delta.arguments, true);
  return Error();
}

}  // namespace qel
