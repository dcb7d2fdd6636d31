/*
 * Runs the embedding calls against a scripted local provider, checking how texts are split into
 * batches and which error each failure gives.
 */
#include "service/ai/embedding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/ai/llm.h"
#include "service/ai/embedding_test_env.h"

namespace qel {
namespace {

class EmbeddingTest : public EmbeddingTestBase {};

TEST_F(EmbeddingTest, EmbedTextsBatchesAndFailsWhole) {
  EXPECT_TRUE(embeddingEnabled());
  // Each reply must hold as many vectors as its batch has texts, or the whole call fails.
  for (size_t n : {10, 10, 3}) fake_.Script("/v1/embeddings", PlainReply(200, EmbedBody(Units(n))));
  std::vector<std::string> texts;
  for (int i = 0; i < 23; ++i) texts.push_back("t" + std::to_string(i));
  ScopedLogCapture logs;
  Result<std::vector<std::vector<float>>> got = EmbedTexts(Context::Background(), texts);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 23u);
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].front(), "t0");
  EXPECT_EQ(inputs[1].front(), "t10");
  EXPECT_EQ(inputs[2], (std::vector<std::string>{"t20", "t21", "t22"}));
  // The third batch starts at offset 20, logged from one as 21, and ends at min(23, 30) = 23.
  EXPECT_TRUE(Logged(logs, "[llm] embedding: batch request 21-23 of 23, group=embed, model=emb-a, endpoint=127.0.0.1"));
  EXPECT_TRUE(Logged(logs, "tokens=7"));

  // Replaces the three-vector reply, which would otherwise repeat and fail one text on its count
  // instead.
  fake_.Rescript("/v1/embeddings", PlainReply(500, R"({"error":{"message":"down"}})"));
  Result<std::vector<std::vector<float>>> failed = EmbedTexts(Context::Background(), {"a"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().id(), "service.error.embedding_request_failed_w_8df6e1");

  EXPECT_TRUE(EmbedTexts(Context::Background(), {}).value().empty());
  // The key stays, so only the empty model name disables embedding.
  Configure("");
  EXPECT_FALSE(embeddingEnabled());
  EXPECT_TRUE(IsError(EmbedTexts(Context::Background(), {"a"}).error(), ErrEmbeddingNotConfigured()));
}

}  // namespace
}  // namespace qel
