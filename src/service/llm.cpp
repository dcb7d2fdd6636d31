#include "service/llm.h"

#include "localize/catalog.h"

namespace qel {

const Error& ErrAINotConfigured() {
  static const Error* e =
      new Error(catalog::NewError("service.error.no_ai_large_model_configured_yet_please_fill_in_9aa417"));
  return *e;
}

Result<std::string> ChatModel(const Context& ctx, std::string_view /*purpose*/, std::string_view /*model*/,
                              std::string_view /*system_prompt*/, std::string_view /*prompt*/) {
  if (Error err = ctx.Err()) return err;
  // No provider client exists yet, so no chat slot can be bound.
  return ErrAINotConfigured();
}

}  // namespace qel
