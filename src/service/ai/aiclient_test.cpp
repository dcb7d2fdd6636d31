/*
 * Checks the text helpers and body filters directly, and the client factories through a
 * configuration file written for the test. Filters are run by hand on small bodies and the
 * clients' fields are read; no request is sent. The factory tests rewrite the file as they go,
 * each step replacing the configuration of the one before, and their first step relies on there
 * being no file yet.
 */
#include "service/ai/aiclient.h"

#include <gtest/gtest.h>

#include "service/ai/ai_test_env.h"
#include "service/ai/llm.h"
#include "service/ai/llm_retry.h"

namespace qel {
namespace {

using nlohmann::json;

// The first two rows show that a port appears only when the URL gives one; the last two take the
// fallback that returns the text itself.
TEST(HostOfTest, Cases) {
  EXPECT_EQ(hostOf("https://api.deepseek.com/v1"), "api.deepseek.com");
  EXPECT_EQ(hostOf("http://127.0.0.1:11434/v1"), "127.0.0.1:11434");
  EXPECT_EQ(hostOf("not a url"), "not a url");
  EXPECT_EQ(hostOf(""), "");
}

// The leading space tells the two checks apart: modelSupportsThinking trims the name,
// isDeepSeekModel does not.
TEST(ModelNameTest, ThinkingAndDeepSeek) {
  EXPECT_TRUE(isDeepSeekModel("DeepSeek-chat"));
  EXPECT_FALSE(isDeepSeekModel(" deepseek-chat"));
  EXPECT_TRUE(modelSupportsThinking(" deepseek-chat"));
  EXPECT_TRUE(modelSupportsThinking(" Qwen3"));
  EXPECT_FALSE(modelSupportsThinking("gpt-4o"));

  // The request starts with a member "x" of its own, so the comparison below proves that the
  // object is replaced and not merged.
  json req = {{"model", "Qwen3-max"}, {"chat_template_kwargs", {{"x", 1}}}};
  applyQwenThinking(req, "Qwen3-max", false);
  EXPECT_EQ(req["chat_template_kwargs"], json({{"enable_thinking", false}}));
  json deep = {{"model", "qwen3"}};
  applyQwenThinking(deep, "qwen3", true);
  EXPECT_FALSE(deep.contains("chat_template_kwargs"));
  json other = {{"model", "glm"}};
  applyQwenThinking(other, "glm", false);
  EXPECT_FALSE(other.contains("chat_template_kwargs"));
}

TEST(BodyFilterTest, RewritesObjectsAndPassesEverythingElse) {
  // Both filters ignore the URL they are handed, so its value has no effect on the results.
  const std::string url = "https://x/v1/chat/completions";
  BodyFilter thinking = ThinkingFilter("enabled");
  BodyFilter patch = BodyPatchFilter({{"tools", json::array({{{"type", "web_search"}}})}, {"enable_search", true}});
  BodyFilter empty = BodyPatchFilter(json::object());
  // A default json is null, not an object: this takes the first half of the patch filter's guard,
  // the empty object above the second.
  BodyFilter null_patch = BodyPatchFilter(json());

  // Compared as parsed values, so that spacing and the order of members do not count.
  json sent = json::parse(*thinking(url, R"({"model":"deepseek","stream":true})"));
  EXPECT_EQ(sent, json::parse(R"({"model":"deepseek","stream":true,"thinking":{"type":"enabled"}})"));
  // The request's own "tools" array must give way to the patch's, while "model", which the patch
  // does not name, stays.
  sent = json::parse(*patch(url, R"({"model":"q","tools":[{"type":"function"}]})"));
  EXPECT_EQ(sent, json::parse(R"({"model":"q","tools":[{"type":"web_search"}],"enable_search":true})"));

  // Bytes that are not an object, or an empty patch, pass exactly as they are.
  for (const std::string& body : {std::string("[1, 2]"), std::string("not json {"), std::string("")}) {
    EXPECT_EQ(*thinking(url, body), body);
    EXPECT_EQ(*patch(url, body), body);
  }
  // Odd spacing and "b" before "a" would both be lost by parsing and dumping, as nlohmann::json
  // sorts members by name; equal bytes prove that the body was never parsed and rewritten.
  const std::string spaced = "{ \"b\" : 1,  \"a\" : 2 }";
  EXPECT_EQ(*empty(url, spaced), spaced);
  EXPECT_EQ(*null_patch(url, spaced), spaced);
}

// GoogleTest makes a new fixture for each test, so each starts with an environment of its own and
// the path and transport are put back after it.
class AIClientFactoryTest : public ::testing::Test {
 protected:
  ScopedAIConfig env_;
};

TEST_F(AIClientFactoryTest, NewClient) {
  // No file: the default configuration has no key.
  Result<ConfiguredClient> none = newClient();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsError(none.error(), ErrAINotConfigured()));

  // Nothing connects to this address; the test only looks at how the client was filled in.
  env_.WriteChat("http://127.0.0.1:9/v1", "sk-local", "llama3");
  Result<ConfiguredClient> plain = newClient();
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->client.base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(plain->client.api_key, "sk-local");
  EXPECT_TRUE(plain->client.filters.empty());
  EXPECT_EQ(plain->config.Model, "llama3");

  // DeepSeek models on the DeepSeek preset switch thinking off; the same
  // model elsewhere is sent as it is.
  env_.WriteChat(std::string(preset_base::kDeepSeek), "sk-ds", "deepseek-v4-flash");
  Result<ConfiguredClient> ds = newClient();
  ASSERT_TRUE(ds.ok());
  // Asserted rather than expected, because the next line indexes the first filter.
  ASSERT_EQ(ds->client.filters.size(), 1u);
  EXPECT_EQ(json::parse(*ds->client.filters[0]("u", "{}")), json::parse(R"({"thinking":{"type":"disabled"}})"));
  env_.WriteChat("http://127.0.0.1:9/v1", "sk-local", "deepseek-v4-flash");
  EXPECT_TRUE(newClient()->client.filters.empty());

  // A key without a model is not configured.
  env_.WriteChat("http://127.0.0.1:9/v1", "sk-local", "\"\"");
  EXPECT_TRUE(IsError(newClient().error(), ErrAINotConfigured()));
}

// Walks the three outcomes of newSearchClient: no key, a chat key whose platform has no search,
// and a preset that can search.
TEST_F(AIClientFactoryTest, NewSearchClient) {
  Result<SearchClient> none = newSearchClient();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrAINotConfigured());

  // A chat key on a platform that cannot search: the error names the ones
  // that can, and still counts as a configuration error.
  env_.WriteChat("http://127.0.0.1:9/v1", "sk-local", "llama3");
  Result<SearchClient> cannot = newSearchClient();
  ASSERT_FALSE(cannot.ok());
  // Matched with IsError, since the wrapped error has a longer message than the plain one.
  EXPECT_TRUE(IsError(cannot.error(), ErrWebSearchUnsupported()));
  EXPECT_TRUE(IsPermanentAIError(cannot.error()));
  std::string labels;
  for (const ProviderPreset& p : ProviderPresets()) {
    // Collected from the preset table as the code does it, so a new preset with search needs no
    // change here.
    if (p.Caps.Search) labels += (labels.empty() ? "" : "、") + p.Label;
  }
  EXPECT_EQ(cannot.error().message(), ErrWebSearchUnsupported().message() + "（当前支持联网的平台：" + labels + "）");

  env_.WriteChat(std::string(preset_base::kDashScope), "sk-q", "qwen3.7-max");
  Result<SearchClient> q = newSearchClient();
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->model, "qwen3.7-max");
  EXPECT_EQ(q->base, preset_base::kDashScope);
  ASSERT_EQ(q->client.filters.size(), 1u);
  json patched = json::parse(*q->client.filters[0]("u", R"({"model":"qwen3.7-max"})"));
  json want = json::parse(R"({"model":"qwen3.7-max"})");
  // update sets top-level members just as the filter does, so the expected body follows the
  // preset's patch whatever it holds.
  want.update(PresetByID("dashscope")->Search.BodyPatch);
  EXPECT_EQ(patched, want);
}

}  // namespace
}  // namespace qel
