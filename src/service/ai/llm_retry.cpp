/*
 * Decides which failed AI calls are worth repeating, which are permanent, and wraps a call in at
 * most one retry after LLMTimings().retry_wait. Some errors are neither: a cancelled or expired
 * context is not retried, yet does not count as permanent.
 */
#include "service/ai/llm_retry.h"

#include "common/logger.h"
#include "service/ai/llm.h"
#include "service/ai/openai_client.h"

namespace qel {

LLMTimingSettings& LLMTimings() {
  static LLMTimingSettings* s = new LLMTimingSettings();
  return *s;
}

namespace {

bool IsContextError(const Error& err) { return IsError(err, ErrCanceled()) || IsError(err, ErrDeadlineExceeded()); }

}  // namespace

bool IsRetryableAIError(const Error& err) {
  if (err.ok() || IsContextError(err)) return false;
  // A provider status decides alone: 429 and 503 retry, 400 does not. The network check applies
  // only without one.
  if (int status = ProviderErrorStatus(err)) return status == 429 || status >= 500;
  return IsError(err, ErrAINetwork());
}

bool IsPermanentAIError(const Error& err) {
  if (err.ok()) return false;
  for (const Error& config : AIConfigErrors()) {
    if (IsError(err, config)) return true;
  }
  if (IsContextError(err)) return false;
  int status = ProviderErrorStatus(err);
  return status == 400 || status == 401 || status == 403 || status == 404;
}

Error WithAIRetry(const Context& ctx, std::string_view label, const std::function<Error()>& call) {
  Error err = call();
  if (!IsRetryableAIError(err)) return err;
  auto wait = LLMTimings().retry_wait;
  QLOG("[apply] %s: transient upstream error (attempt %d/%d), retry in %s: %v", label, 1, 2,
       std::to_string(wait.count()) + "ms", err.message());
  // An interrupted wait returns the context's error, and call does not run again.
  if (!ctx.SleepFor(wait)) return ctx.Err();
  return call();
}

}  // namespace qel
