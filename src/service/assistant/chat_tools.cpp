#include "service/assistant/chat_tools.h"

namespace qel {

StickyEventMeta parseStickyEventMeta(const ToolEvent& ev) {
  StickyEventMeta meta{ev.Path, ev.Path, "", false};
  nlohmann::json content = nlohmann::json::parse(ev.Content, nullptr, /*allow_exceptions=*/false);
  if (!content.is_object()) return meta;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = content.find(key);
    if (it == content.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> id = text("id"), title = text("title"), list = text("list");
  if (!id && !title) return meta;
  meta.id = id.value_or("");
  meta.title = title && !title->empty() ? *title : meta.id;
  meta.list = list.value_or("");
  meta.valid = !meta.id.empty();
  return meta;
}

}  // namespace qel
