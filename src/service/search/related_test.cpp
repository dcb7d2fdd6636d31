/*
 * Tests the tag-list helpers, popularTags, and both ways RelatedDocs finds its documents. The
 * TagListTest cases need no vault, while the RelatedTest fixture joins a test vault with a scoped
 * AI configuration. Its tests first fill the vault through AddDoc, and Configure decides whether
 * RelatedDocs may use embeddings. The semantic test stores its chunk vectors directly, so the
 * centroids are known in advance.
 */
#include "service/search/related.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/utf8.h"
#include "service/ai/ai_test_env.h"
#include "service/documents/document.h"
#include "service/documents/popular_tags.h"
#include "service/documents/tagfile.h"
#include "service/search/vectorcache.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

using Tags = std::vector<std::string>;

TEST(TagListTest, SplitMergeNormaliseShare) {
  // The escaped bytes are the UTF-8 form of the full-width comma U+FF0C, which must split like the
  // ASCII one; the empty parts after it vanish.
  EXPECT_EQ(splitTags("AI\xEF\xBC\x8C Notes,,"), (Tags{"AI", "Notes"}));
  EXPECT_EQ(splitTags(" a , a ,A"), (Tags{"a", "a", "A"}));  // no duplicate removal
  EXPECT_EQ(mergedTagList("Travel", "travel, food"), (Tags{"Travel", "food"}));
  EXPECT_EQ(mergedTagList("", ""), Tags{});

  // 25 distinct tags must be cut to the first 20, in their order.
  Tags many;
  for (int i = 0; i < 25; ++i) many.push_back("t" + std::to_string(i));
  Tags first20(many.begin(), many.begin() + 20);
  EXPECT_EQ(normalizeManualTags(many), first20);
  EXPECT_EQ(normalizeManualTags({" Go ", "", "go", "GO", "Rust"}), (Tags{"Go", "Rust"}));

  // The result follows the order and spelling of the first list, not of the second.
  EXPECT_EQ(sharedTags({"Go", "Rust", "C"}, {"c", "go"}), (Tags{"Go", "C"}));
  EXPECT_EQ(sharedTags({"Go"}, {}), Tags{});
}

// A key counts as a variant when a kept tag is its beginning and a blank or a Han character comes
// next. A kept tag at the end, as in "学习 ai", does not count.
TEST(TagListTest, SuffixedVariants) {
  const std::set<std::string> kept = {"ai", "机器", "go"};
  struct Case {
    const char* key;
    bool want;
  } cases[] = {
      {"ai 绘画", true},                                         // a blank follows a kept tag
      {"机器学习", true},                                        // a Han character follows a kept tag
      {"ai", false},                                             // the tag itself
      {"aix", false},                                            // a Latin letter follows
      {"golang", false},  {"go语言", true}, {"学习 ai", false},  // "学" and "学习" are not kept
      {"ai绘画 x", true},
  };
  const auto is_kept = [&](const std::string& k) { return kept.count(k) != 0; };
  for (const Case& c : cases) EXPECT_EQ(suffixedVariantOfKept(c.key, is_kept), c.want) << c.key;
}

// Holds the AI configuration and the vault for one test. Members are destroyed in reverse order,
// so the vault goes before the configuration does.
class RelatedTest : public ::testing::Test {
 protected:
  // The title is the path without its last three characters, so rel must end in ".md" or another
  // ending of that length. Returns the id of the stored row, which the semantic test needs to
  // attach chunks.
  uint64_t AddDoc(const std::string& rel, const std::string& manual, const std::string& ai) {
    Document d;
    d.RelPath = rel;
    d.Title = rel.substr(0, rel.size() - 3);
    d.ManualTags = manual;
    d.Tags = ai;
    return UpsertDoc(vault_.db(), d).value();
  }
  // An empty embedding_model switches embedding off while the rest of the configuration stays the
  // same, so only the way RelatedDocs chooses changes.
  void Configure(bool embeddings) {
    ai_.Write("api_base: http://127.0.0.1:9/v1\napi_key: sk-test\nmodel: m\nembedding_model: " +
              std::string(embeddings ? "e" : "") + "\n");
  }
  ScopedAIConfig ai_;
  TestVault vault_;
};

// With a minimum of two documents, "rare" falls out. "机器学习" has four documents and "机器" only two,
// yet the longer one is dropped because it extends a kept tag; "ai 绘画" goes the same way behind
// "ai". The first result is compared in lower case, which leaves its spelling open.
TEST_F(RelatedTest, PopularTags) {
  for (int i = 0; i < 5; ++i) AddDoc("ai" + std::to_string(i) + ".md", i == 0 ? "AI" : "", "ai");
  for (int i = 0; i < 4; ++i) AddDoc("ml" + std::to_string(i) + ".md", "", "机器学习");
  for (int i = 0; i < 3; ++i) AddDoc("pa" + std::to_string(i) + ".md", "ai 绘画", "");
  for (int i = 0; i < 2; ++i) AddDoc("ma" + std::to_string(i) + ".md", "机器", "");
  AddDoc("once.md", "", "rare");
  Tags got = popularTags(vault_.session(), 2, 80);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(utf8::ToLower(got[0]), "ai");
  EXPECT_EQ(got[1], "机器");
  EXPECT_EQ(popularTags(vault_.session(), 2, 1).size(), 1u);
}

TEST_F(RelatedTest, PopularTagsOrderAndLimit) {
  // 81 tags in two documents each, none extending another; equal counts
  // come by key.
  for (int d = 0; d < 2; ++d) {
    std::string tags;
    // Numbers from 100 to 180 all have three digits, so text order equals number order and no tag
    // is the beginning of another. The limit of 80 then drops just k180.
    for (int i = 0; i < 81; ++i) tags += "k" + std::to_string(100 + i) + ",";
    AddDoc("d" + std::to_string(d) + ".md", tags, "");
  }
  Tags got = popularTags(vault_.session(), 2, 80);
  ASSERT_EQ(got.size(), 80u);
  EXPECT_EQ(got.front(), "k100");
  EXPECT_EQ(got.back(), "k179");
  EXPECT_TRUE(popularTags(vault_.session(), 3, 80).empty());
}

TEST_F(RelatedTest, ByTagsWhenEmbeddingsAreOff) {
  Configure(false);
  AddDoc("me.md", "Go, Rust", "db");
  AddDoc("one.md", "", "go");      // 1 shared
  AddDoc("two.md", "rust", "DB");  // 2 shared
  AddDoc("none.md", "java", "");
  AddDoc("also-one.md", "RUST", "");  // 1 shared, newer than one.md
  AddDoc("bare.md", "", "");
  // The merged tags of me.md are Go, Rust and db. two.md matches Rust and db despite the different
  // case, and the result shows them in the spelling of me.md.
  auto got = RelatedDocs(vault_.session(), "me.md", 5).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].RelPath, "two.md");
  EXPECT_EQ(got[0].SharedTags, (Tags{"Rust", "db"}));
  EXPECT_EQ(got[1].RelPath, "also-one.md");
  EXPECT_EQ(got[2].RelPath, "one.md");
  EXPECT_EQ(got[2].Score, 0);
  EXPECT_EQ(RelatedDocs(vault_.session(), "me.md", 1).value().size(), 1u);

  EXPECT_TRUE(RelatedDocs(vault_.session(), "bare.md", 5).value().empty());
  EXPECT_TRUE(RelatedDocs(vault_.session(), "missing.md", 5).value().empty());
  // An unsafe path is an error, unlike a missing document, which gives an empty list.
  Result<std::vector<RelatedDoc>> bad = RelatedDocs(vault_.session(), "../out.md", 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().id(), "service.error.illegal_path_s_017175");
}

TEST_F(RelatedTest, BySemanticsElseByTags) {
  Configure(true);
  const uint64_t me = AddDoc("me.md", "Go", "");
  const uint64_t near = AddDoc("near.md", "go", "");
  const uint64_t twin = AddDoc("twin.md", "", "");
  const uint64_t far = AddDoc("far.md", "go", "");
  const uint64_t lonely = AddDoc("lonely.md", "", "");
  // The lambda returns nothing because ASSERT_TRUE leaves its function by a plain return; a
  // failure ends only this call, not the test.
  auto put = [&](uint64_t id, std::vector<std::vector<float>> vs) {
    std::vector<DocChunk> rows;
    for (auto& v : vs) {
      DocChunk c;
      c.Vector = EncodeVector(v);
      rows.push_back(c);
    }
    ASSERT_TRUE(ReplaceDocChunks(vault_.db(), id, rows).ok());
  };
  // With a centroid of (1, 0.1) for me.md, near.md scores about 0.98, far.md about 0.1 and
  // lonely.md about -0.995. Only twin.md and near.md reach 0.3, and far.md stays out although it
  // shares the tag "go".
  put(me, {{1, 0}, {1, 0.2f}});
  put(near, {{1, 0.3f}});
  put(twin, {{1, 0.1f}, {1, 0.1f}});  // the same centroid as me: score 1
  put(far, {{0, 1}});
  put(lonely, {{-1, 0}});

  auto got = RelatedDocs(vault_.session(), "me.md", 5).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RelPath, "twin.md");
  EXPECT_NEAR(got[0].Score, 1.0, 1e-6);
  EXPECT_TRUE(got[0].SharedTags.empty());
  EXPECT_EQ(got[1].RelPath, "near.md");
  EXPECT_EQ(got[1].SharedTags, Tags{"Go"});
  EXPECT_GT(got[1].Score, 0.3);

  // No chunks: the tag way; neither chunks nor tags: nothing.
  AddDoc("new.md", "GO", "");
  auto by_tags = RelatedDocs(vault_.session(), "new.md", 5).value();
  // The three are me.md, near.md and far.md, which carry the tag in other spellings.
  ASSERT_EQ(by_tags.size(), 3u);
  EXPECT_EQ(by_tags[0].Score, 0);
  // lonely.md has a centroid, but nothing is similar enough, and no tags.
  EXPECT_TRUE(RelatedDocs(vault_.session(), "lonely.md", 5).value().empty());
}

}  // namespace
}  // namespace qel
