/*
 * Checks routing, client choice, the picker and the validation of pins against saved
 * configurations. Slots and OwnVision build a configuration in memory and env_.Save stores it; the
 * functions under test then load it themselves, so a save must come before the calls it is meant
 * for. The log capture lasts for a whole test, which is why Logged can skip the lines of earlier
 * steps.
 */
#include "service/ai/chatroute.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/llm.h"

namespace qel {
namespace {

namespace b = preset_base;

// Chat on one endpoint (key k1); vision inherits unless set.
AIConfig Slots(std::string_view chat_base, std::string_view key, std::string_view model) {
  AIConfig c;
  c.Keys.push_back(AIKey{"k1", std::string(chat_base), std::string(key)});
  // Creates the slots so that Chat can be set here and Vision later by OwnVision.
  c.Slots.emplace();
  c.Slots->Chat = AISlot{"own", "", std::string(chat_base), "k1", std::string(model), {}};
  return c;
}

// Binds the vision slot to a second key, k2. The configuration must come from Slots, because
// c.Slots is dereferenced without a check.
void OwnVision(AIConfig& c, std::string_view base, std::string_view key, std::string_view model,
               std::vector<std::string> extra = {}) {
  c.Keys.push_back(AIKey{"k2", std::string(base), std::string(key)});
  c.Slots->Vision = AISlot{"own", "", std::string(base), "k2", std::string(model), std::move(extra)};
}

// Whether a line logged after the first `from` lines holds text.
bool Logged(const ScopedLogCapture& log, size_t from, std::string_view text) {
  std::vector<std::string> lines = log.Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return true;
  }
  return false;
}
bool Logged(const ScopedLogCapture& log, std::string_view text) { return Logged(log, 0, text); }

// GoogleTest builds a new fixture for each test, so captured log lines do not carry over from one
// test to the next.
class ChatRouteTest : public ::testing::Test {
 protected:
  ScopedAIConfig env_;
  ScopedLogCapture log_;
};

TEST_F(ChatRouteTest, RoutesByImagesAndPin) {
  // The vision slot is left unset and resolves to qwen3.7-plus on the chat endpoint, with the chat
  // key.
  AIConfig inherit = Slots(b::kDashScope, "sk-chat", "qwen3.7-max");
  inherit.Slots->Chat.ExtraModels = {"qwen-long"};
  // Chat and vision have different endpoints and keys here, so a wrong route shows in the base and
  // the key. qwen3.7-max stands for a model that may be pinned on the vision side but does not
  // read images.
  AIConfig own = Slots(b::kDeepSeek, "sk-chat", "deepseek-flash");
  OwnVision(own, b::kDashScope, "sk-vision", "qwen3.7-plus", {"qwen3.7-max"});
  struct Case {
    std::string name;
    const AIConfig* cfg;
    bool images;
    std::string pin;
    bool vision;
    std::string model;
    std::string base;
    // True just for the case where a pin is exchanged for the bound vision model, the one path
    // that logs the selection.
    bool selection_logged = false;
  };
  const std::string ds(b::kDashScope), dk(b::kDeepSeek);
  const Case cases[] = {
      {"no pin, no images", &inherit, false, "", false, "qwen3.7-max", ds},
      {"no pin, images", &inherit, true, "", true, "qwen3.7-plus", ds},
      {"pin of the chat model", &inherit, false, "qwen3.7-max", false, "qwen3.7-max", ds},
      {"pin of the vision model", &inherit, false, "qwen3.7-plus", true, "qwen3.7-plus", ds},
      {"inherited vision: platform list is no vision pin", &inherit, false, "qwen-long", false, "qwen-long", ds},
      {"own vision: platform pin without images", &own, false, "qwen3.7-max", true, "qwen3.7-max", ds},
      {"own vision: pin that cannot see, with images", &own, true, "qwen3.7-max", true, "qwen3.7-plus", ds, true},
      {"own vision: vision model with images", &own, true, "qwen3.7-plus", true, "qwen3.7-plus", ds},
      {"own vision: text pin", &own, false, "deepseek-v4-pro", false, "deepseek-v4-pro", dk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Save(*c.cfg);
    // The capture spans all cases, so this count limits the log check below to the lines of the
    // current case.
    const size_t lines_before = log_.Lines().size();
    Result<chatRoute> r = resolveChatRoute(c.images, c.pin);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->vision, c.vision);
    EXPECT_EQ(r->model, c.model);
    EXPECT_EQ(r->base, c.base);
    // The DashScope base is the vision endpoint in own but the chat endpoint in inherit, so the
    // expected key depends on both the base and the configuration.
    EXPECT_EQ(r->key, c.base == ds && c.cfg == &own ? "sk-vision" : "sk-chat");
    // Compared with the flag rather than just expected, so a selection line logged in a case that
    // should have none fails too.
    EXPECT_EQ(Logged(log_, lines_before,
                     "[llm] image model selection: requested=qwen3.7-max, using_vision_binding=qwen3.7-plus, "
                     "endpoint=dashscope.aliyuncs.com"),
              c.selection_logged);
  }
}

TEST_F(ChatRouteTest, NotConfiguredAndVisionCheck) {
  // No key at all; a key without a model.
  EXPECT_EQ(resolveChatRoute(false, "").error(), ErrAINotConfigured());
  AIConfig no_model = Slots("http://127.0.0.1:9/v1", "sk-local", "");
  env_.Save(no_model);
  EXPECT_EQ(resolveChatRoute(false, "").error(), ErrAINotConfigured());
  // The pin supplies the model the slot lacks, so the configuration that failed above now gives a
  // route.
  EXPECT_TRUE(resolveChatRoute(false, "llama3").ok());
  // A custom endpoint cannot see images; images fall back to the text route.
  EXPECT_EQ(EnsureVisionCapable(), ErrVisionUnsupported());
  // The slot needs a model now: with no pin, an empty one would end in ErrAINotConfigured and hide
  // the fallback.
  env_.Save(Slots("http://127.0.0.1:9/v1", "sk-local", "llama3"));
  Result<chatRoute> fallback = resolveChatRoute(true, "");
  ASSERT_TRUE(fallback.ok());
  EXPECT_FALSE(fallback->vision);
  // No vision slot is set; the chat key on this preset is enough for the inherited vision binding.
  env_.Save(Slots(b::kDashScope, "sk", "qwen3.7-max"));
  EXPECT_TRUE(EnsureVisionCapable().ok());
}

TEST_F(ChatRouteTest, ClientForTheRoute) {
  env_.Save(Slots(b::kDeepSeek, "sk-chat", "deepseek-v4-pro"));
  for (bool deep : {true, false}) {
    Result<RoutedClient> c = chatClientFor(false, deep, "");
    ASSERT_TRUE(c.ok());
    // An assertion, because the next check indexes the first filter.
    ASSERT_EQ(c->client.filters.size(), 1u);
    // The filter runs on an empty object, so the result holds nothing but the field it adds.
    EXPECT_EQ(*c->client.filters[0]("u", "{}"),
              std::string(R"({"thinking":{"type":")") + (deep ? "enabled" : "disabled") + "\"}}");
  }
  EXPECT_TRUE(
      Logged(log_, "[llm] route: group=text, model=deepseek-v4-pro, endpoint=api.deepseek.com, thinking=enabled"));
  // The vision route and other text routes are plain.
  Result<RoutedClient> vision = chatClientFor(true, true, "");
  ASSERT_TRUE(vision.ok());
  // The slot's model is deepseek-v4-pro, but images bring in the inherited vision model; deep
  // thinking is requested too and adds no filter on this route.
  EXPECT_EQ(vision->model, "deepseek-flash");
  EXPECT_TRUE(vision->client.filters.empty());
  EXPECT_TRUE(Logged(log_, "[llm] route: group=vision, model=deepseek-flash, endpoint=api.deepseek.com"));
  env_.Save(Slots(b::kDashScope, "sk-chat", "qwen3.7-max"));
  // Deep thinking is requested here as well, but the model is not a DeepSeek one, so the request
  // stays unfiltered.
  EXPECT_TRUE(chatClientFor(false, true, "")->client.filters.empty());
}

// A label joins the id and its tags, so comparing the whole list checks order, duplicates and tags
// at once.
std::vector<std::string> Labels(const std::vector<ChatModelOption>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.label);
  return out;
}

TEST_F(ChatRouteTest, Picker) {
  // Chat without key: only the vision slot's entries.
  AIConfig vision_only = Slots(b::kOpenAI, "", "gpt-4o");
  OwnVision(vision_only, b::kDashScope, "sk-123456", "qwen3.7-plus");
  env_.Save(vision_only);
  Result<std::vector<ChatModelOption>> got = ChatModelOptions();
  ASSERT_TRUE(got.ok());
  // qwen3.7-max comes from the platform's pickable models and has no tag, as the preset does not
  // count it as reading images. gpt-4o is absent because its slot has an empty key.
  EXPECT_EQ(Labels(*got), (std::vector<std::string>{"qwen3.7-plus（看图）", "qwen3.7-max"}));
  EXPECT_EQ((*got)[0].platform, "阿里云百炼（通义千问）");
  EXPECT_EQ((*got)[0].domain, "preset:dashscope");
  EXPECT_EQ((*got)[0].key_fp, "****");  // 9 bytes: masked whole, as the configuration view does
  EXPECT_TRUE((*got)[0].thinking);

  // Both slots: a model under both is listed once, under the chat slot; the
  // DeepSeek reasoning model that is also the vision model has both tags.
  AIConfig both = Slots(b::kDeepSeek, "sk-12345", "deepseek-v4-pro");
  OwnVision(both, b::kDeepSeek, "sk-12345", "deepseek-v4-pro");
  // OwnVision added k2 with the same secret; dropping it and pointing the slot at k1 leaves both
  // slots sharing one key.
  both.Keys.pop_back();
  both.Slots->Vision.KeyID = "k1";
  env_.Save(both);
  got = ChatModelOptions();
  ASSERT_TRUE(got.ok());
  // The chat slot adds deepseek-v4-pro with its reasoning tag, and being the bound vision model on
  // the same domain earns it the second. deepseek-flash is not bound to either slot, so its tag
  // comes from the preset.
  EXPECT_EQ(Labels(*got), (std::vector<std::string>{"deepseek-v4-pro（深度推理·看图）", "deepseek-flash（看图）"}));
  EXPECT_EQ((*got)[0].key_fp, MaskKey("sk-12345"));
  EXPECT_EQ((*got)[0].platform, "DeepSeek");

  // A custom endpoint is named by its host.
  env_.Save(Slots("http://127.0.0.1:11434/v1", "sk-local-key", "llama3"));
  got = ChatModelOptions();
  ASSERT_TRUE(got.ok());
  // A custom endpoint brings no preset models and no inherited vision, which leaves the slot's own
  // model.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].platform, "127.0.0.1:11434");
  EXPECT_FALSE((*got)[0].thinking);

  // The key is shown as the configuration view shows it: whole keys under
  // 24 bytes are "****", longer ones keep 4 bytes at each end.
  const struct {
    std::string key;
    std::string fp;
  } keys[] = {
      {"abc", "****"},
      {"sk-12345", "****"},
      {"sk-123456", "****"},
      {"sk-0123456789abcdefghij", "****"},  // 23 bytes
      {"sk-0123456789abcdefghijk", "sk-0****hijk"},
      {"sk-proj-0123456789abcdefghijklmnopqrstuvwxyz", "sk-p****wxyz"},
  };
  for (const auto& k : keys) {
    env_.Save(Slots("http://127.0.0.1:11434/v1", k.key, "llama3"));
    got = ChatModelOptions();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u) << k.key;
    EXPECT_EQ((*got)[0].key_fp, k.fp) << k.key;
    // The literal above fixes the format; this check ties the picker to MaskKey itself.
    EXPECT_EQ((*got)[0].key_fp, MaskKey(k.key)) << k.key;
  }
}

TEST_F(ChatRouteTest, ResolveChoice) {
  env_.Save(Slots(b::kDashScope, "sk", "qwen3.7-max"));
  EXPECT_EQ(ResolveChatModelChoice(" auto "), "");
  EXPECT_EQ(ResolveChatModelChoice(""), "");
  // Not the chat model but the inherited vision model, which is among the options too; the blanks
  // around it are trimmed.
  EXPECT_EQ(ResolveChatModelChoice(" qwen3.7-plus "), "qwen3.7-plus");
  // Must stand before the next call, which logs this very text into the same capture.
  EXPECT_FALSE(Logged(log_, "not among configured options"));
  EXPECT_EQ(ResolveChatModelChoice("gone-model"), "");
  EXPECT_TRUE(
      Logged(log_, "[llm] pinned model \"gone-model\" not among configured options; falling back to auto routing"));
}

}  // namespace
}  // namespace qel
