#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "common/context.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "localize/translate.h"
#include "service/ai/llm.h"

namespace qel {

int RunAI(const std::vector<std::string>& args) {
  const std::string locale = StartupLocale();
  // The vault is resolved but never opened: no lock, no database.
  if (VaultRoot().empty()) {
    std::fprintf(stderr, "%s\n", catalog::Value("cli.ai.no_vault", locale).c_str());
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
    // The service's errors carry Chinese texts; English at this edge.
    const std::string failed = "调用失败: " + answer.error().message();
    std::fprintf(stderr, "%s\n", Translate(locale, failed).c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", answer->c_str());
  return 0;
}

}  // namespace qel
