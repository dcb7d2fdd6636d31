// Token counts of model calls: what a provider reports for one call, what a
// chat turn adds up over its rounds, and what an assistant message stores.
#ifndef QEL_MODELS_TOKEN_USAGE_H_
#define QEL_MODELS_TOKEN_USAGE_H_

#include <cstdint>
#include <optional>

namespace qel {

struct TokenUsage {
  int64_t Prompt = 0;      // JSON "prompt"
  int64_t Completion = 0;  // JSON "completion"
};

// The operations take a usage that may be absent.

// Prompt plus completion; 0 when absent.
inline int64_t Total(const std::optional<TokenUsage>& u) { return u ? u->Prompt + u->Completion : 0; }

// Adds both counts of `other` into `into`; nothing when either is absent.
inline void Add(std::optional<TokenUsage>& into, const std::optional<TokenUsage>& other) {
  if (!into || !other) return;
  into->Prompt += other->Prompt;
  into->Completion += other->Completion;
}

// True when absent or when both counts are 0.
inline bool IsZero(const std::optional<TokenUsage>& u) { return !u || (u->Prompt == 0 && u->Completion == 0); }

}  // namespace qel

#endif  // QEL_MODELS_TOKEN_USAGE_H_
