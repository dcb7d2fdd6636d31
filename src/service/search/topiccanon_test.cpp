/*
 * Checks how variant topic terms fold onto one key and how document relations become topic links.
 * The canonicalisation tests write rows to a vault and read back the maps of buildTopicCanon, so
 * rows must be stored before the call that should see them. The bridge tests need no vault and
 * pass topic lists, links and centroids in directly.
 */
#include "service/search/topiccanon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/search/graph_test_env.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;

class TopicCanonTest : public GraphTestBase {
 protected:
  std::string CanonOf(const TopicCanon& c, const std::string& term) {
    if (!c.canon) return term;
    auto it = c.canon->find(term);
    return it == c.canon->end() ? term : it->second;
  }
};

TEST_F(TopicCanonTest, MergeThresholds) {
  // ml~machine learning 0.95, ml~maschinelles lernen 0.88, the other two 0.69.
  AddVectors({{"ml", {1, 0, 0}},
              {"machine learning", {0.95f, std::sqrt(1 - 0.95f * 0.95f), 0}},
              {"maschinelles lernen", {0.88f, -std::sqrt(1 - 0.88f * 0.88f), 0}}});
  // The vectors have length 1, so the cosine with ml is the first component. The two long forms
  // reach only 0.95 * 0.88 - 0.312 * 0.475 = 0.69 between them, so they can meet only through ml.
  const TopicCanon automatic = buildTopicCanon(session(), 0);
  EXPECT_DOUBLE_EQ(automatic.gate, 0.87);
  EXPECT_EQ(CanonOf(automatic, "machine learning"), "ml");
  EXPECT_EQ(CanonOf(automatic, "maschinelles lernen"), "ml");  // through ml

  const TopicCanon strict = buildTopicCanon(session(), 0.9);
  EXPECT_DOUBLE_EQ(strict.gate, 0.9);
  EXPECT_EQ(CanonOf(strict, "machine learning"), "ml");
  EXPECT_EQ(CanonOf(strict, "maschinelles lernen"), "maschinelles lernen");

  // No synonym rows are stored here, so with vector merging off both maps must be null.
  for (double off : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const TopicCanon none = buildTopicCanon(session(), off);
    EXPECT_EQ(none.gate, 0);
    EXPECT_EQ(none.canon, nullptr);
    EXPECT_EQ(none.display, nullptr);
  }
}

TEST_F(TopicCanonTest, NothingToMerge) {
  AddVectors({{"solo", {1, 0}}});
  const TopicCanon c = buildTopicCanon(session(), 0);
  EXPECT_DOUBLE_EQ(c.gate, 0.87);
  EXPECT_EQ(c.canon, nullptr);
}

TEST_F(TopicCanonTest, Representatives) {
  AddDoc("personal/post/1.md", "Deep Learning, AI, Artificial Intelligence, nlp, nlu, natural language");
  AddDoc("personal/post/2.md", "deep learning, dl, ai, artificial intelligence");
  AddDoc("personal/post/3.md", "AI");
  // Two groups by vectors; one by synonym rows around a canonical term.
  AddVectors({{"deep learning", {1, 0}}, {"dl", {1, 0}}, {"nlp", {0, 1}}, {"nlu", {0, 1}}, {"natural language", {0, 1}}});
  AddSynonym("ai", "artificial intelligence");
  AddSynonym("a.i.", "artificial intelligence");
  AddSynonym("artificial intelligence", "artificial intelligence");
  const TopicCanon c = buildTopicCanon(session(), 0);
  // By documents, deep learning has 2 against 1 for dl. The nlp group has 1 each, so length leaves
  // nlp and nlu, and p sorts before u.
  EXPECT_EQ(CanonOf(c, "dl"), "deep learning");    // carried by more documents
  EXPECT_EQ(CanonOf(c, "nlu"), "nlp");             // equal counts: shorter, then byte order
  EXPECT_EQ(CanonOf(c, "natural language"), "nlp");
  EXPECT_EQ(CanonOf(c, "ai"), "artificial intelligence");  // the canonical term, though "ai" has more documents
  EXPECT_EQ(CanonOf(c, "a.i."), "artificial intelligence");
  EXPECT_EQ(c.display->at("deep learning"), "Deep Learning");  // the first written form met
  EXPECT_EQ(c.display->at("artificial intelligence"), "Artificial Intelligence");
  EXPECT_EQ(c.display->count("dl"), 0u);

  const GraphData g = Build();
  EXPECT_EQ(Node(g, "dl"), nullptr);
  ASSERT_NE(Node(g, "deep learning"), nullptr);
  EXPECT_EQ(Node(g, "deep learning")->Label, "Deep Learning");
  // Documents 1 and 2 carry both forms and document 3 only AI; the merged node holds each once.
  EXPECT_EQ(Node(g, "artificial intelligence")->Docs.size(), 3u);
}

TEST_F(TopicCanonTest, CachedWhileRowsAreUnchanged) {
  vault_.MakeCurrent();
  AddVectors({{"a", {1, 0}}, {"b", {1, 0}}});
  const TopicCanon first = buildTopicCanon(session(), 0);
  ASSERT_NE(first.canon, nullptr);
  // Equal pointers show reuse and not merely equal contents. As first keeps its map alive, a new
  // map cannot appear at the same address.
  EXPECT_EQ(buildTopicCanon(session(), 0).canon, first.canon);
  EXPECT_NE(buildTopicCanon(session(), 0.95).canon, first.canon);  // another key
  AddSynonym("c", "a");
  const TopicCanon after = buildTopicCanon(session(), 0);
  EXPECT_NE(after.canon, first.canon);
  EXPECT_EQ(after.canon->at("c"), "a");

  // Sixteen entries at most: the least recently used goes first.
  for (int i = 1; i <= 16; ++i) (void)buildTopicCanon(session(), -i);
  // The sixteen negative minimums push out the entry for 0, so this call must build a new map. The
  // synonym row for c gives those requests a map too; two null pointers would make the check on
  // -16 pass without a cache.
  EXPECT_NE(buildTopicCanon(session(), 0).canon, after.canon);
  const TopicCanon kept = buildTopicCanon(session(), -16);
  EXPECT_EQ(buildTopicCanon(session(), -16).canon, kept.canon);
}

TEST(TopicBridgeTest, RefLinks) {
  const DocTopics topics = {{"a.md", {"x", "A"}}, {"b.md", {"y", "B"}}, {"c.md", {"A"}}};
  const std::vector<ResolvedLink> links = {
      {"a.md", "c.md"}, {"a.md", "b.md"}, {"b.md", "a.md"}, {"a.md", "b.md"}, {"b.md", "none.md"}, {"c\\..\\b.md", "a.md"},
  };
  // The last topic of each list counts: A for a.md and c.md, B for b.md. The link to c.md would
  // join A to itself, none.md has no topics, and the path with backslashes is not folded to b.md,
  // which would make the weight 4.
  const std::vector<GraphLink> got = refTopicBridges(topics, links);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, "topic:A");
  EXPECT_EQ(got[0].Target, "topic:B");
  EXPECT_EQ(got[0].Kind, "ref");
  EXPECT_EQ(got[0].Weight, 3);
}

TEST(TopicBridgeTest, SemanticThreshold) {
  struct Case {
    int n;
    double want;
  } cases[] = {{0, 0.5}, {15, 0.5}, {50, 0.6013}, {100, 0.6596}, {205, 0.72}, {300, 0.72}};
  // The middle values lie on 0.5 + 0.22 * log2(n / 15) / log2(205 / 15); for 50 that is 0.5 + 0.22
  // * 1.737 / 3.773 = 0.6013.
  for (const Case& c : cases) EXPECT_NEAR(semanticBridgeMinFor(c.n), c.want, 1e-4) << c.n;
  EXPECT_GT(semanticBridgeMinFor(16), 0.5);
}

TEST(TopicBridgeTest, SemanticLinks) {
  const DocTopics topics = {{"a", {"ka", "x"}}, {"b", {"kb"}}, {"c", {"kc"}}, {"d", {"kd"}}, {"e", {"ka"}}};
  const std::unordered_map<std::string, uint64_t> ids = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  // d is the closest partner of a, b and c; e has no vectors.
  const std::map<uint64_t, std::vector<float>> centroids = {
      {1, {1, 0.1f, 0}}, {2, {1, 0, 0.1f}}, {3, {1, -0.1f, 0}}, {4, {1, 0, 0}}, {9, {1, 0, 0}}};
  // a and c each have cosine 0.995 with d and 0.990 with b, but 0.980 with each other, so ka to kc
  // is missing. e has no centroid and id 9 belongs to no listed document, which leaves 4.
  SemanticBridges got = semanticTopicBridges(topics, ids, centroids, 0);
  EXPECT_EQ(got.bridgeDocs, 4);
  EXPECT_DOUBLE_EQ(got.threshold, 0.5);
  Strings texts;
  for (const GraphLink& l : got.links) texts.push_back(l.Source + ">" + l.Target + " " + l.Kind);
  EXPECT_EQ(texts, (Strings{"topic:ka>topic:kb semantic", "topic:ka>topic:kd semantic", "topic:kb>topic:kc semantic",
                            "topic:kb>topic:kd semantic", "topic:kc>topic:kd semantic"}));

  got = semanticTopicBridges(topics, ids, centroids, 0.999);
  EXPECT_TRUE(got.links.empty());
  EXPECT_DOUBLE_EQ(got.threshold, 0.999);
  got = semanticTopicBridges(topics, ids, {}, 0);
  EXPECT_EQ(got.bridgeDocs, 0);
  EXPECT_DOUBLE_EQ(got.threshold, 0.5);
}

}  // namespace
}  // namespace qel
