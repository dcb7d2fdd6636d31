/*
 * Keeps the chat tools in one registry, runs the model's tool calls against it and reads their
 * JSON arguments. The registry is filled on first use from the features' tool lists, sorted into
 * the offered order, and then handed out through shared pointers copied under a mutex. Dispatch
 * holds such a pointer but not the lock while a tool runs, so a slow tool blocks nobody and its
 * set stays alive if the registry is replaced. Arguments pass the size and nesting checks on the
 * raw text before they are parsed and their kinds compared, and a refusal becomes text for the
 * model.
 */
#include "service/assistant/chat_tools.h"

#include <algorithm>
#include <mutex>

#include "common/format.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "service/ai/toolcalls.h"
#include "service/assistant/chat_tools_test_util.h"
#include "service/assistant/doc_proposals.h"
#include "service/assistant/doc_tools.h"
#include "service/assistant/memory.h"
#include "service/assistant/mindmap_tools.h"
#include "service/assistant/sticky_tools.h"
#include "service/assistant/wb_element_tool.h"

namespace qel {

using json = nlohmann::json;

json chatToolDef(std::string_view name, std::string_view description, json parameters) {
  return {{"type", "function"},
          {"function",
           {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

namespace {

// The returned view points into the definition's own string, so it is valid only while that
// definition lives unchanged. A definition without a readable function name gives an empty view.
std::string_view toolNameOf(const ChatTool& t) {
  auto fn = t.def.find("function");
  if (fn == t.def.end() || !fn->is_object()) return {};
  auto name = fn->find("name");
  return name != fn->end() && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                                : std::string_view();
}

// The rank is the position in kChatToolOrder: "list_docs" gets 0 and "read_doc" gets 4. A name not
// listed there gets 17, the size of the array, and so sorts behind the listed ones.
size_t toolRank(const ChatTool& t) {
  auto it = std::find(kChatToolOrder.begin(), kChatToolOrder.end(), toolNameOf(t));
  return static_cast<size_t>(it - kChatToolOrder.begin());
}

// The registry and the definitions made from it, replaced whole under the
// lock (tests do); a turn keeps the definitions it was given. Made from
// builtinChatTools on first use.
struct ChatToolRegistry {
  // Guards the two pointers, not what they point to: the set and the definitions are const once
  // installed, so whoever holds a copy reads it without the lock.
  std::mutex mu;
  std::shared_ptr<const ChatToolSet> set;
  std::shared_ptr<const std::vector<json>> defs;
};

// Takes no lock itself. The caller must hold r.mu or be the only one who can reach r, as during
// the first construction.
void installTools(ChatToolRegistry& r, ChatToolSet set) {
  auto defs = std::make_shared<std::vector<json>>();
  for (const ChatTool& t : set.tools) defs->push_back(t.def);
  // The definitions have to be copied out above before this line moves the set away.
  r.set = std::make_shared<const ChatToolSet>(std::move(set));
  r.defs = std::move(defs);
}

ChatToolRegistry& chatToolRegistry() {
  static ChatToolRegistry* r = [] {
    auto* reg = new ChatToolRegistry;
    // No lock is needed here: other threads wait for the static's initialiser to finish and cannot
    // see reg before that.
    installTools(*reg, builtinChatTools());
    return reg;
  }();
  return *r;
}

std::shared_ptr<const ChatToolSet> currentChatTools() {
  std::lock_guard<std::mutex> lock(chatToolRegistry().mu);
  return chatToolRegistry().set;
}

}  // namespace

ChatToolSet builtinChatTools() {
  ChatToolSet set;
  for (std::vector<ChatTool> (*part)() :
       {docReadTools, docProposalTools, mindmapTools, whiteboardElementTools, memoryTools, stickyTools}) {
    for (ChatTool& t : part()) set.tools.push_back(std::move(t));
  }
  // The sort is stable, so tools that share the rank of unlisted names keep the order in which
  // their features gave them.
  std::stable_sort(set.tools.begin(), set.tools.end(),
                   [](const ChatTool& a, const ChatTool& b) { return toolRank(a) < toolRank(b); });
  // Web search stays outside the list, so chatToolDefs does not contain it. StreamChat adds the
  // definition itself when a search client is available.
  set.webSearch = webSearchTool();
  return set;
}

std::shared_ptr<const std::vector<json>> chatToolDefs() {
  std::lock_guard<std::mutex> lock(chatToolRegistry().mu);
  return chatToolRegistry().defs;
}

json webSearchToolDef() {
  std::shared_ptr<const ChatToolSet> set = currentChatTools();
  return set->webSearch ? set->webSearch->def : json();
}

ChatToolSet ReplaceChatTools(ChatToolSet set) {
  ChatToolRegistry& r = chatToolRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Copied and not moved, because a running holder may still share the old set.
  ChatToolSet old = *r.set;
  installTools(r, std::move(set));
  return old;
}

ChatToolResult execChatToolCall(const Context& ctx, chatTurnState& state, const ToolCallPart& call) {
  if (call.arguments_cut) {
    // The name may be what grew: only its head is repeated.
    const std::string_view name = utf8::CutBytes(call.name, 64);
    return {toolArgsRefusal(name, Sprintf("参数超过 %d 字节的上限，未执行；请把内容拆小后分几次调用", kMaxToolCallBytes)),
            std::nullopt, std::nullopt};
  }
  // This local pointer keeps the executor's function object alive through the call, even if
  // ReplaceChatTools swaps the registry meanwhile.
  std::shared_ptr<const ChatToolSet> set = currentChatTools();
  for (const ChatTool& t : set->tools) {
    if (toolNameOf(t) == call.name) return t.exec(ctx, state, call);
  }
  // The limit on searches per turn is not applied here; StreamChat counts them before it calls
  // this function.
  if (set->webSearch && toolNameOf(*set->webSearch) == call.name) return set->webSearch->exec(ctx, state, call);
  QLOG("[chat] unknown tool %q", call.name);
  return {Sprintf("未知工具 %q，只能调用本轮系统提示中列出的工具", call.name), std::nullopt, std::nullopt};
}

// --- Arguments ----------------------------------------------------------------

namespace {

// True when objects and arrays nest deeper than `limit` in `text`,
// counted outside strings, without parsing it.
bool nestsDeeperThan(std::string_view text, int limit) {
  // With a limit of 128, the 129th open bracket returns true at once. Whether brackets pair up is
  // not checked, as json::parse rejects a mismatch later.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool hasKind(const json& v, ToolArgKind kind) {
  switch (kind) {
    case ToolArgKind::kString: return v.is_string();
    case ToolArgKind::kBool: return v.is_boolean();
    case ToolArgKind::kNumber: return v.is_number();
    case ToolArgKind::kObject: return v.is_object();
    case ToolArgKind::kArray: return v.is_array();
  }
  return false;
}

const char* kindWord(ToolArgKind kind) {
  switch (kind) {
    case ToolArgKind::kString: return "字符串";
    case ToolArgKind::kBool: return "布尔值";
    case ToolArgKind::kNumber: return "数字";
    case ToolArgKind::kObject: return "对象";
    case ToolArgKind::kArray: return "数组";
  }
  return "";
}

}  // namespace

std::string toolArgsRefusal(std::string_view tool, std::string_view why) {
  QLOG("[chat] %s arguments refused: %s", tool, why);
  return std::string(tool) + " 参数解析失败: " + std::string(why);
}

Result<ToolArgs> readToolArgs(std::string_view tool, std::string_view text, std::initializer_list<ToolArgSpec> spec,
                              bool blank_is_empty) {
  auto refuse = [&](const std::string& why) { return Error::New(toolArgsRefusal(tool, why)); };
  // The size check comes first because it bounds the work of the scans below, and the nesting
  // check has to precede json::parse, which would build the nested value.
  if (text.size() > kToolArgsMaxBytes) return refuse(Sprintf("参数超过 %d 字节的上限", kToolArgsMaxBytes));
  if (blank_is_empty && utf8::TrimSpace(text).empty()) return ToolArgs();
  if (nestsDeeperThan(text, kToolArgsMaxDepth)) return refuse(Sprintf("参数嵌套超过 %d 层", kToolArgsMaxDepth));
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    std::string why = e.what();
    // Drops the library's "[json.exception...]" tag so the model reads only the explanation.
    // Without a closing bracket, npos + 1 wraps to 0 and nothing is erased.
    if (why.starts_with("[json.exception.")) why.erase(0, why.find(']') + 1);
    return refuse(std::string(utf8::TrimSpace(why)));
  }
  if (value.is_null()) return ToolArgs();
  if (!value.is_object()) return refuse("参数必须是一个 JSON 对象");
  for (const ToolArgSpec& s : spec) {
    auto it = value.find(s.name);
    // A missing or null member passes, so a tool that requires it must test for the empty value
    // itself. Only a present value of another kind is refused: {"path":3} fails for a string
    // member.
    if (it == value.end() || it->is_null() || hasKind(*it, s.kind)) continue;
    return refuse(Sprintf("%s 应为%s，收到的是 %s", s.name, kindWord(s.kind), it->type_name()));
  }
  return ToolArgs(std::move(value));
}

const json* ToolArgs::Get(std::string_view name) const {
  // A default-constructed ToolArgs holds JSON null and ends here. A pointer returned below points
  // into this object and must not outlive it.
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(name);
  return it == obj_.end() || it->is_null() ? nullptr : &*it;
}

std::string ToolArgs::Raw(std::string_view name) const {
  const json* v = Get(name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string ToolArgs::Str(std::string_view name) const { return std::string(utf8::TrimSpace(Raw(name))); }

bool ToolArgs::Flag(std::string_view name) const {
  const json* v = Get(name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

StickyEventMeta parseStickyEventMeta(const ToolEvent& ev) {
  // The fallback when the content is not a JSON object or has neither an id nor a title. Parsing
  // without exceptions yields a discarded value, which fails the is_object test like any other
  // kind.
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
  // A missing or empty title takes the id, so {"id":"s1"} is titled "s1". With a title but no id,
  // the title is kept and the result is not valid.
  meta.title = title && !title->empty() ? *title : meta.id;
  meta.list = list.value_or("");
  meta.valid = !meta.id.empty();
  return meta;
}

}  // namespace qel
