// The calls the AI wing makes into the wings above it: a save of the AI
// configuration that changes the embedding identity starts the
// re-embedding of the open vault (StartReembedding,
// service/search/reembed.h), which this wing must not name.
//
// Filled once by the command layer at start-up (cmd/wiring.cpp), before any
// request; read by every save. Left empty, a save starts no re-embedding.
#ifndef QEL_SERVICE_AI_HOOKS_H_
#define QEL_SERVICE_AI_HOOKS_H_

#include <functional>

namespace qel {

struct AIHooks {
  // Invalidates the open vault's vectors and starts their re-embedding;
  // true only when both happened. Filled by WireServices()
  // (cmd/wiring.cpp) with StartReembedding (service/search/reembed.h);
  // called by SaveAIConfigRequest (aiconfig_edit.cpp) when the embedding
  // identity changed. It goes up because the search wing embeds through
  // this wing's clients: naming it here would make a circle.
  std::function<bool()> start_reembedding;
};

void SetAIHooks(AIHooks hooks);
// A copy of the hooks as installed.
AIHooks AIUpperCalls();

}  // namespace qel

#endif  // QEL_SERVICE_AI_HOOKS_H_
