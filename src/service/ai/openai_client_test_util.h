// What tests call of the provider client (service/ai/openai_client.h).
#ifndef QEL_SERVICE_AI_OPENAI_CLIENT_TEST_UTIL_H_
#define QEL_SERVICE_AI_OPENAI_CLIENT_TEST_UTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "service/ai/openai_client.h"

namespace qel {

// POST {base}/embeddings; returns one vector per input, in input order.
Result<std::vector<std::vector<float>>> CreateEmbeddings(const Context& ctx, const OpenAIClient& client,
                                                         std::string_view model,
                                                         const std::vector<std::string>& inputs);

}  // namespace qel

#endif  // QEL_SERVICE_AI_OPENAI_CLIENT_TEST_UTIL_H_
