/*
 * Turns a topics text into the stored JSON of keywords per topic, and reads such JSON back.
 * Reading is all or nothing: one value of the wrong type rejects the whole text.
 */
#include "service/search/topic_tokens.h"

#include <nlohmann/json.hpp>

#include "common/jsonutil.h"
#include "service/documents/document.h"
#include "service/search/keywords.h"

namespace qel {

std::string buildTopicTokens(std::string_view topics) {
  const std::vector<std::string> parts = splitTags(topics);
  if (parts.empty()) return "";
  nlohmann::json out = nlohmann::json::object();  // keys kept sorted
  for (const std::string& topic : parts) {
    std::vector<std::string> keywords = ExtractKeywords(topic);
    if (!keywords.empty()) out[topic] = std::move(keywords);
  }
  return DumpJSON(out);
}

std::optional<TopicTokens> parseTopicTokens(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // With exceptions off, malformed input yields a discarded value, which the object check below
  // turns away.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  TopicTokens out;
  for (const auto& [topic, tokens] : value.items()) {
    // Creates the entry before the null check, so a topic with null keeps an empty list.
    std::vector<std::string>& list = out[topic];
    if (tokens.is_null()) continue;
    if (!tokens.is_array()) return std::nullopt;
    for (const nlohmann::json& t : tokens) {
      if (!t.is_string()) return std::nullopt;
      list.push_back(t.get<std::string>());
    }
  }
  return out;
}

}  // namespace qel
