/*
 * Runs the sweep against a scripted embeddings endpoint and checks which texts were requested,
 * which rows were stored and what was logged. The link tests skip the sweep: they store hand-made
 * vectors and compare the pairs that conceptTopicEdges picks. Replies must be scripted before the
 * sweep that uses them.
 */
#include "service/search/topicvectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/logger.h"
#include "common/format.h"
#include "models/conversation.h"
#include "models/topicvec.h"
#include "service/search/chunkindex_test_env.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;

class TopicVectorTest : public ChunkIndexTestBase {
 protected:
  void AddTags(const std::string& rel, const std::string& ai, const std::string& manual = "") {
    Document d;
    d.RelPath = rel;
    d.Tags = ai;
    d.ManualTags = manual;
    ASSERT_TRUE(UpsertDoc(vault_.db(), d).ok());
  }
  // UpsertTopicVectors returns an Error that is true on failure, hence ASSERT_FALSE for success.
  void Store(const std::vector<std::pair<std::string, std::vector<float>>>& terms, const std::string& model = "emb-a") {
    std::vector<TopicVector> rows;
    for (const auto& [t, v] : terms) rows.push_back(TopicVector{t, EncodeVector(v), model, {}});
    ASSERT_FALSE(UpsertTopicVectors(vault_.db(), rows));
  }
  // Counts the rows of emb-a only, so vectors stored under another model do not show here.
  size_t Stored() { return TopicVectorTerms(vault_.db(), "emb-a").value().size(); }
};

TEST_F(TopicVectorTest, NothingNewMakesNoRequest) {
  AddTags("personal/post/a.md", "Alpha, beta, md", "Solo");
  Conversation c;
  c.UUID = "u1";
  c.Topics = "Gamma";
  ASSERT_FALSE(InsertConversation(vault_.db(), c));
  // Neither md nor Solo gets a vector, so the silent sweep below also shows that both stay out of
  // the vocabulary.
  Store({{"alpha", {1, 0}}, {"beta", {0, 1}}, {"gamma", {1, 1}}});
  ScopedLogCapture logs;
  sweepTopicVectors(Context::Background(), vault_.session());
  EXPECT_TRUE(Inputs().empty());
  EXPECT_FALSE(Logged(logs, "[topicvec]"));

  // Another model makes every term new again; the manual tag stays out.
  Configure("emb-b");
  fake_.Script("/v1/embeddings", PlainReply(200, EmbedBody(Units(3))));
  sweepTopicVectors(Context::Background(), vault_.session());
  ASSERT_EQ(Inputs().size(), 1u);
  // Texts follow the order of the lower-case keys but keep their written form; byte order of the
  // written forms would put Gamma before beta.
  EXPECT_EQ(Inputs()[0], (Strings{"Alpha", "beta", "Gamma"}));
  EXPECT_EQ(TopicVectorTerms(vault_.db(), "emb-b").value().size(), 3u);
}

TEST_F(TopicVectorTest, BatchesOfFiftyAndAFailedBatch) {
  std::string tags;
  for (int i = 0; i < 120; ++i) tags += Sprintf("%sT%03d", i ? "," : "", i);
  AddTags("personal/post/many.md", tags);
  // The client sends ten texts a request, so five replies complete the first batch of fifty and
  // the sixth, an error, fails the batch 50-100 at its first request.
  for (int i = 0; i < 5; ++i) fake_.Script("/v1/embeddings", PlainReply(200, EmbedBody(Units(10))));
  fake_.Script("/v1/embeddings", PlainReply(400, R"({"error":{"message":"bad"}})"));
  {
    ScopedLogCapture logs;
    sweepTopicVectors(Context::Background(), vault_.session());
    EXPECT_TRUE(Logged(logs, "[topicvec] embedding 120 new term(s) with emb-a"));
    EXPECT_TRUE(Logged(logs, "[topicvec] embed batch 50-100 failed: "));
    EXPECT_FALSE(Logged(logs, "[topicvec] done"));
  }
  // The first batch was stored before the second was sent, so it outlives the failure and the next
  // sweep has 120 - 50 = 70 terms left, as batches of 50 and 20.
  EXPECT_EQ(Stored(), 50u);
  ASSERT_FALSE(Inputs().empty());
  EXPECT_EQ(Inputs()[0][0], "T000");  // the written form

  fake_.Rescript("/v1/embeddings", PlainReply(200, EmbedBody(Units(10))));
  ScopedLogCapture logs;
  sweepTopicVectors(Context::Background(), vault_.session());
  EXPECT_TRUE(Logged(logs, "[topicvec] embedding 70 new term(s) with emb-a"));
  EXPECT_TRUE(Logged(logs, "batch request 41-50 of 50"));
  EXPECT_TRUE(Logged(logs, "batch request 11-20 of 20"));
  EXPECT_TRUE(Logged(logs, "[topicvec] done: 70 term(s) embedded"));
  EXPECT_EQ(Stored(), 120u);
}

TEST_F(TopicVectorTest, OffOrCancelledWritesNothing) {
  AddTags("personal/post/a.md", "Alpha");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The term is new, but the sweep looks at the context before its first request and stops there.
  sweepTopicVectors(ctx, vault_.session());
  ai_.Write("api_base: " + fake_.BaseURL() + "\napi_key: sk-test\nmodel: chat-m\n");  // no embedding model
  sweepTopicVectors(Context::Background(), vault_.session());
  EXPECT_TRUE(Inputs().empty());
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(TopicVectorTest, ConceptLinks) {
  const float s59 = std::sqrt(1 - 0.59f * 0.59f);
  Store({{"a", {1, 0, 0, 0}}, {"b", {0.6f, 0.8f, 0, 0}}, {"c", {0, 0, 1, 0}}, {"d", {0, 0, 0.59f, s59}},
         {"other", {1, 0, 0, 0}}});
  // a and b have cosine 0.6, just enough, while c and d stay below at 0.59. other equals a but is
  // not among the keys, and novec is a key without a vector. The keys come in descending order,
  // yet the link runs from a to b.
  const std::vector<GraphLink> links = conceptTopicEdges(vault_.session(), {"d", "c", "b", "a", "novec"});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Source, "topic:a");
  EXPECT_EQ(links[0].Target, "topic:b");
  EXPECT_EQ(links[0].Kind, "concept");
  EXPECT_EQ(links[0].Weight, 1);
  EXPECT_TRUE(conceptTopicEdges(vault_.session(), {"a"}).empty());
  // Two keys pass the early size check, but a single vector leaves no pair.
  EXPECT_TRUE(conceptTopicEdges(vault_.session(), {"a", "novec"}).empty());
}

TEST_F(TopicVectorTest, ConceptLinksKeepTwoClosest) {
  // h is close to n1..n5 (0.95 down to 0.75); the n are close to each
  // other by the product of theirs.
  std::vector<std::pair<std::string, std::vector<float>>> terms = {{"h", {1, 0, 0, 0, 0, 0}}};
  const float cos[] = {0.95f, 0.9f, 0.85f, 0.8f, 0.75f};
  for (int i = 0; i < 5; ++i) {
    std::vector<float> v(6, 0);
    v[0] = cos[i];
    // Each n gets an axis of its own and length 1, so the cosine of two of them is the product of
    // their first components: n1 and n2 have 0.95 * 0.9 = 0.855.
    v[i + 1] = std::sqrt(1 - cos[i] * cos[i]);
    terms.emplace_back("n" + std::to_string(i + 1), v);
  }
  Store(terms);
  Strings got;
  for (const GraphLink& l : conceptTopicEdges(vault_.session(), {"h", "n1", "n2", "n3", "n4", "n5"})) {
    // Drops the six characters of "topic:".
    got.push_back(l.Source.substr(6) + "-" + l.Target.substr(6));
  }
  // h keeps n1 and n2 but is chosen by all; n2~n3 (0.765) is chosen by neither.
  EXPECT_EQ(got, (Strings{"h-n1", "h-n2", "h-n3", "h-n4", "h-n5", "n1-n2", "n1-n3", "n1-n4", "n1-n5"}));
}

}  // namespace
}  // namespace qel
