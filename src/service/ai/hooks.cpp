#include "service/ai/hooks.h"

#include "common/installed.h"

namespace qel {

namespace {

// Made on first use and never destroyed, so that work still running at exit
// can read it.
Installed<AIHooks>& Hooks() {
  static auto* hooks = new Installed<AIHooks>;
  return *hooks;
}

}  // namespace

void SetAIHooks(AIHooks hooks) { Hooks().Set(std::move(hooks)); }

AIHooks AIUpperCalls() { return Hooks().Get(); }

}  // namespace qel
