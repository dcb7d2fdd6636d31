#include "service/llm.h"

namespace qel {

const Error& ErrAINotConfigured() {
  static const Error* e = new Error(Error::New("尚未配置 AI 大模型，请先在设置中填写 API Key"));
  return *e;
}

Result<std::string> ChatModel(const Context& ctx, std::string_view /*purpose*/, std::string_view /*model*/,
                              std::string_view /*system_prompt*/, std::string_view /*prompt*/) {
  if (Error err = ctx.Err()) return err;
  // No provider client exists yet, so no chat slot can be bound.
  return ErrAINotConfigured();
}

}  // namespace qel
