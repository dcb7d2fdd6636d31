// The search tokens of a conversation's topics, as its row stores them
// (column topic_tokens): a JSON object from each topic to the keywords it
// is found by, which the topic graph reads to match a conversation's
// topics to the documents it read.
#ifndef QEL_SERVICE_SEARCH_TOPIC_TOKENS_H_
#define QEL_SERVICE_SEARCH_TOPIC_TOKENS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

using TopicTokens = std::map<std::string, std::vector<std::string>>;

// The tokens text of a topics text (split as tags are): each topic mapped
// to its search keywords, a topic without any left out, as compact JSON
// with sorted keys (invalid UTF-8 replaced); "{}" when nothing is left, ""
// when there are no topics.
std::string buildTopicTokens(std::string_view topics);

// The topics and their keyword lists; none for an empty text, a text that
// is not JSON, or JSON that is not an object of lists of texts (a null
// list reads as an empty one).
std::optional<TopicTokens> parseTopicTokens(std::string_view text);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_TOPIC_TOKENS_H_
