// For tests of the chat turn: the fake provider's streamed rounds, built
// from content pieces, tool calls and usage, and its plain answers.
// Header-only.
#ifndef QEL_SERVICE_ASSISTANT_CHAT_TEST_ENV_H_
#define QEL_SERVICE_ASSISTANT_CHAT_TEST_ENV_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/ai/fake_provider.h"

namespace qel::chat_test {

inline constexpr char kCompletions[] = "/v1/chat/completions";

// One streamed piece of reply text.
inline std::string Content(const std::string& text) {
  return nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
}
// One whole tool call at stream index `index`.
inline std::string Call(const std::string& id, const std::string& name, const std::string& args = "{}",
                        int index = 0) {
  nlohmann::json call = {
      {"index", index}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  return nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump();
}
inline std::string Usage(int prompt, int completion) {
  return nlohmann::json{{"choices", nlohmann::json::array()},
                        {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}}
      .dump();
}
// A plain (not streamed) completion whose answer is `content`.
inline FakeReply ChatAnswer(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return PlainReply(200, body.dump());
}
// A round's reply: the events, then the end of the stream.
inline FakeReply Round(std::vector<std::string> events) {
  events.push_back("[DONE]");
  FakeReply r;
  r.events = std::move(events);
  return r;
}

}  // namespace qel::chat_test

#endif  // QEL_SERVICE_ASSISTANT_CHAT_TEST_ENV_H_
