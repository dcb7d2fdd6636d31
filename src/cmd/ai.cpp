#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/commands.h"
#include "common/context.h"
#include "common/vault_paths.h"
#include "service/ai/llm.h"

namespace qel {

int RunAI(const std::vector<std::string>& args) {
  // The vault is resolved but never opened: no lock, no database.
  if (VaultRoot().empty()) {
    std::fputs("尚未配置资料库(vault)：请用 --vault 指定，或先运行一次 server 并通过浏览器完成引导\n", stderr);
    return 1;
  }
  std::string prompt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) prompt += ' ';
    prompt += args[i];
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<std::string> answer = ChatModel(ctx, "cli", "", "你是一个简洁的中文助手。", prompt);
  cancel();
  if (!answer.ok()) {
    std::fprintf(stderr, "调用失败: %s\n", answer.error().message().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", answer->c_str());
  return 0;
}

}  // namespace qel
