// The two classes of model-call errors and the one-retry wrapper.
#ifndef QEL_SERVICE_AI_LLM_RETRY_H_
#define QEL_SERVICE_AI_LLM_RETRY_H_

#include <chrono>
#include <functional>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

// Timings of the model calls; tests shorten them through LLMTimings().
struct LLMTimingSettings {
  std::chrono::milliseconds retry_wait{800};
};

// The process-wide timings: read by every call, changed only by tests
// before any call runs.
LLMTimingSettings& LLMTimings();

// A provider status 429 or >= 500, or a network error; never a cancelled
// context or an expired deadline.
bool IsRetryableAIError(const Error& err);

// One of the AI-configuration errors, or a provider status 400, 401, 403 or
// 404; never a cancelled context or an expired deadline.
bool IsPermanentAIError(const Error& err);

// Runs call; after a retryable error waits the retry wait (the context's
// error when it ends first) and runs it once more.
Error WithAIRetry(const Context& ctx, std::string_view label, const std::function<Error()>& call);

}  // namespace qel

#endif  // QEL_SERVICE_AI_LLM_RETRY_H_
