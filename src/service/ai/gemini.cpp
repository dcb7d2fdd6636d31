#include "service/ai/gemini.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "common/content_hash.h"
#include "common/jsonutil.h"
#include "common/utf8.h"
#include "models/aipreset.h"
#include "service/ai/sse.h"
#include "service/ai/toolcalls.h"

namespace qel {

namespace {

// The part of url, or empty when it is absent.
std::string URLPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

void MergeInto(nlohmann::json& older, const nlohmann::json& newer) {
  if (!older.is_object() || !newer.is_object()) {
    older = newer;
    return;
  }
  for (auto it = newer.begin(); it != newer.end(); ++it) {
    auto have = older.find(it.key());
    if (have == older.end()) {
      older[it.key()] = it.value();
    } else {
      MergeInto(*have, it.value());
    }
  }
}

}  // namespace

bool IsGeminiBase(std::string_view base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  std::string scheme = URLPart(url.get(), CURLUPART_SCHEME);  // libcurl gives it in lower case
  std::string port = URLPart(url.get(), CURLUPART_PORT);
  std::string path = URLPart(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme == "https" && URLPart(url.get(), CURLUPART_HOST) == hostOfBase(preset_base::kGemini) &&
         (port.empty() || port == "443") && URLPart(url.get(), CURLUPART_USER).empty() &&
         URLPart(url.get(), CURLUPART_QUERY).empty() && path == "/v1beta/openai";
}

std::string MergeGeminiExtra(std::string_view older, std::string_view newer) {
  nlohmann::json old_value = nlohmann::json::parse(older, nullptr, false);
  nlohmann::json new_value = nlohmann::json::parse(newer, nullptr, false);
  if (!old_value.is_object() || !new_value.is_object()) return std::string(newer);
  MergeInto(old_value, new_value);
  return DumpJSON(old_value);
}

namespace {

constexpr std::string_view kChatPath = "/chat/completions";

// The store of one turn. `calls` maps a scope (URL, key, model) to the
// recorded extra_content of each tool-call id; guarded by `mu`. `owner` is
// the context the turn was opened on: once it ends the turn is closed.
struct GeminiTurn {
  std::mutex mu;
  bool closed = false;
  std::map<std::string, std::map<std::string, std::string>> calls;
  size_t bytes = 0;  // of the records in `calls`
  Context owner = Context::Background();

  // With mu held: whether records may still be stored and read.
  bool OpenLocked() {
    if (!closed && owner.Done()) Close();
    return !closed;
  }
  void Close() {
    closed = true;
    calls.clear();
    bytes = 0;
  }
  // With mu held: records `extra` for (scope, id) unless the turn would
  // then hold more than kMaxTurnBytes.
  void StoreLocked(const std::string& scope, const std::string& id, const std::string& extra) {
    std::string& slot = calls[scope][id];
    if (bytes - slot.size() + extra.size() > kMaxTurnBytes) return;
    bytes = bytes - slot.size() + extra.size();
    slot = extra;
  }

  // What one turn records at most: a provider cannot grow it without end.
  static constexpr size_t kMaxTurnBytes = size_t{8} << 20;
};

// The address that keys the turn in a context.
const int kGeminiTurnKey = 0;

std::shared_ptr<GeminiTurn> TurnOf(const Context& ctx) {
  return std::static_pointer_cast<GeminiTurn>(ctx.Value(&kGeminiTurnKey));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "<url>:<sha256 of the Authorization value>:<the body's model as JSON>".
std::string ScopeOf(const OutgoingRequest& req, const nlohmann::json& body) {
  auto model = body.find("model");
  return std::string(req.url) + ":" + HashContent(req.authorization) + ":" +
         (model == body.end() ? std::string() : DumpJSON(*model));
}

Result<std::string> EchoExtras(const Context& ctx, const OutgoingRequest& req, std::string body) {
  std::shared_ptr<GeminiTurn> turn = TurnOf(ctx);
  if (!turn || !isGeminiRequest(req.url) || !EndsWith(req.url, kChatPath)) return body;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return Errorf("gemini: request body is not a JSON object");
  const std::string scope = ScopeOf(req, doc);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(turn->mu);
    auto recorded = turn->OpenLocked() ? turn->calls.find(scope) : turn->calls.end();
    auto messages = doc.find("messages");
    if (recorded == turn->calls.end() || messages == doc.end() || !messages->is_array()) return body;
    for (nlohmann::json& msg : *messages) {
      auto calls = msg.is_object() ? msg.find("tool_calls") : msg.end();
      if (!msg.is_object() || calls == msg.end() || !calls->is_array()) continue;
      for (nlohmann::json& call : *calls) {
        auto id = call.is_object() ? call.find("id") : call.end();
        if (!call.is_object() || id == call.end() || !id->is_string()) continue;
        auto extra = recorded->second.find(id->get<std::string>());
        if (extra == recorded->second.end() || extra->second.empty()) continue;
        call["extra_content"] = nlohmann::json::parse(extra->second, nullptr, false);
        changed = true;
      }
    }
  }
  return changed ? DumpJSON(doc) : body;
}

// What a streamed reply has shown of each tool call so far. A call whose
// extra_content grew past kMaxToolCallBytes records nothing more.
struct StreamCall {
  std::string id;
  std::string extra;
  bool too_long = false;
};

// Watches one streamed reply and records the merged extra_content of each
// tool call of choice 0 in the turn. Its calls are numbered as the client
// numbers them (ToolCallSlot): a fragment without an index is a new call.
struct StreamWatch {
  std::shared_ptr<GeminiTurn> turn;
  std::string scope;
  std::vector<StreamCall> calls;
  bool failed = false;
  SseReader reader{[this](const SseEvent& ev) {
    Observe(ev.data);
    return Error();
  }};

  void Observe(std::string_view data) {
    nlohmann::json chunk = ParseProviderJSON(utf8::TrimSpace(data));
    auto choices = chunk.is_object() ? chunk.find("choices") : chunk.end();
    if (!chunk.is_object() || choices == chunk.end() || !choices->is_array()) return;
    for (const nlohmann::json& choice : *choices) {
      if (!choice.is_object() || IndexOf(choice).value_or(0) != 0) continue;
      auto delta = choice.find("delta");
      if (delta == choice.end() || !delta->is_object()) continue;
      auto tools = delta->find("tool_calls");
      if (tools == delta->end() || !tools->is_array()) continue;
      for (const nlohmann::json& tc : *tools) {
        if (tc.is_object()) ObserveCall(tc);
      }
    }
  }

  static std::optional<int64_t> IndexOf(const nlohmann::json& obj) {
    auto it = obj.find("index");
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  }

  void ObserveCall(const nlohmann::json& tc) {
    Result<size_t> slot = ToolCallSlot(calls.size(), IndexOf(tc));
    if (!slot.ok()) return;
    if (calls.size() <= *slot) calls.resize(*slot + 1);
    StreamCall& rec = calls[*slot];
    auto id = tc.find("id");
    if (id != tc.end() && id->is_string() && !id->get<std::string>().empty()) {
      rec.id = std::string(utf8::CutBytes(id->get<std::string>(), kMaxToolCallBytes));
    }
    auto extra = tc.find("extra_content");
    if (extra != tc.end() && !extra->is_null() && !rec.too_long) {
      rec.extra = MergeGeminiExtra(rec.extra, DumpJSON(*extra));
      if (rec.extra.size() > kMaxToolCallBytes) {
        rec.too_long = true;
        std::string().swap(rec.extra);
      }
    }
    if (rec.id.empty() || rec.extra.empty()) return;
    std::lock_guard<std::mutex> lock(turn->mu);
    if (turn->OpenLocked()) turn->StoreLocked(scope, rec.id, rec.extra);
  }
};

std::function<void(std::string_view)> WatchStream(const Context& ctx, const OutgoingRequest& req,
                                                  std::string_view body) {
  std::shared_ptr<GeminiTurn> turn = TurnOf(ctx);
  if (!turn || !isGeminiRequest(req.url) || !EndsWith(req.url, kChatPath)) return nullptr;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return nullptr;
  auto watch = std::make_shared<StreamWatch>();
  watch->turn = std::move(turn);
  watch->scope = ScopeOf(req, doc);
  return [watch](std::string_view bytes) {
    // A line past the reader's limit only stops the watching; the client's
    // own reader fails the stream.
    if (!watch->failed && watch->reader.Feed(bytes)) watch->failed = true;
  };
}

// [{"error": {...}}] becomes {"error": {...}}; any other body stays.
std::string UnwrapErrorArray(std::string body) {
  nlohmann::json doc = ParseProviderJSON(body);
  if (!doc.is_array() || doc.size() != 1 || !doc[0].is_object()) return body;
  auto err = doc[0].find("error");
  if (err == doc[0].end() || err->is_null()) return body;
  return DumpJSON(doc[0]);
}

}  // namespace

bool isGeminiRequest(std::string_view url) {
  if (EndsWith(url, kChatPath)) url.remove_suffix(kChatPath.size());
  if (EndsWith(url, "/embeddings")) url.remove_suffix(std::string_view("/embeddings").size());
  return IsGeminiBase(url);
}

std::pair<Context, std::function<void()>> withGeminiTurn(const Context& ctx) {
  auto turn = std::make_shared<GeminiTurn>();
  turn->owner = ctx;
  Context child = Context::WithValue(ctx, &kGeminiTurnKey, turn);
  std::weak_ptr<GeminiTurn> weak = turn;
  return {child, [weak] {
            if (auto t = weak.lock()) {
              std::lock_guard<std::mutex> lock(t->mu);
              t->Close();
            }
          }};
}

void AddGeminiReplay(OpenAIClient& client) {
  RoundTripHooks hooks;
  hooks.request = EchoExtras;
  hooks.stream = WatchStream;
  hooks.error_body = [](std::string body) { return UnwrapErrorArray(std::move(body)); };
  client.hooks.push_back(std::move(hooks));
}

}  // namespace qel
