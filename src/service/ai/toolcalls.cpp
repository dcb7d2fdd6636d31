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
  auto bytes = [](const ToolCallPart& c) { return c.id.size() + c.type.size() + c.name.size() + c.arguments.size(); };
  size_t all = 0;
  for (const ToolCallPart& c : calls) all += bytes(c);
  // Whether the call may grow from `now` to `then` bytes.
  auto fits = [&](size_t now, size_t then) {
    return then <= kMaxToolCallBytes && all - now + then <= kMaxToolCallsBytes;
  };
  auto cut = [&] {
    // Its arguments are dropped now, so that no later fragment grows them.
    call.arguments_cut = true;
    all -= call.arguments.size();
    std::string().swap(call.arguments);
  };
  // Each part is taken while it fits; the first that does not cuts the call.
  auto take = [&](std::string& part, std::string_view piece, bool append) {
    if (piece.empty()) return;
    const size_t now = bytes(call);
    const size_t then = now - (append ? 0 : part.size()) + piece.size();
    if (!fits(now, then)) return cut();
    if (append) {
      part.append(piece);
    } else {
      part.assign(piece);
    }
    all = all - now + then;
  };
  take(call.id, delta.id, false);
  take(call.type, delta.type, false);
  take(call.name, delta.name, true);
  if (!call.arguments_cut) take(call.arguments, delta.arguments, true);
  return Error();
}

}  // namespace qel
