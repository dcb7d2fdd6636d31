// The merge and the save of AI settings edits (service/ai/aiconfig_edit.h),
// driven as the settings routes drive them: bodies bound by the route's
// binder, and a save that starts the re-embedding of an open vault.
#include "service/ai/aiconfig_edit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/fileio.h"
#include "common/localsecret_fake.h"
#include "common/test_support.h"
#include "controller/aiconfig.h"
#include "models/chunk.h"
#include "service/ai/embedding.h"
#include "service/search/reembed.h"
#include "service/search/reembed_test_util.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace b = preset_base;
using json = nlohmann::json;

// Binds through the route's own binder, so a test body passes the same type checks as a posted
// one. A body that does not bind is recorded as a test failure and an empty request is returned,
// which lets the caller run on to its own checks. Text that is not JSON throws from json::parse
// instead.
AIConfigReq Req(const char* body) {
  Result<AIConfigReq> r = BindAIConfigReq(json::parse(body));
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? *r : AIConfigReq{};
}

// Chat on OpenAI with key k1.
AIConfig OpenAIChat() {
  AIConfig c;
  c.Keys.push_back(AIKey{"k1", std::string(b::kOpenAI), "sk-openai-0123456789abcdef"});
  // Slots is optional and starts out empty, so it has to be created before the arrow access below.
  c.Slots.emplace();
  // The slot refers to its key by id: "k1" has to match the id of the entry pushed above, or
  // Bind("chat") would have no key to resolve.
  c.Slots->Chat = AISlot{"own", "openai", std::string(b::kOpenAI), "k1", "gpt-4o", {}};
  return c;
}

// A body that names no slots has to leave keys and slots as they were. The merge works on a copy
// and hands back the result in MergedAIConfig::Config.
TEST(EffectiveAIConfigTest, OnlyImageOCRChangesOnlyThat) {
  const AIConfig stored = OpenAIChat();
  MergedAIConfig m = effectiveAIConfig(Req(R"({"image_ocr":false})"), stored);
  EXPECT_FALSE(m.Config.ImageOCREnabled());
  EXPECT_EQ(m.Config.Keys.size(), 1u);
  EXPECT_EQ(m.Config.Slots->Chat.KeyID, "k1");
  EXPECT_EQ(m.Config.Slots->Chat.Model, "gpt-4o");
  EXPECT_TRUE(stored.ImageOCREnabled());  // the stored value is untouched
}

// Each case posts one edit of the chat slot over a fresh OpenAIChat() and checks three things:
// whether a gap is reported, which key id the slot ends up with, and which key value that id
// resolves to. Checking the value as well as the id catches a replaced key that keeps its id, as
// in the third case, where k1 stays but holds the new value.
TEST(EffectiveAIConfigTest, Keys) {
  struct Case {
    const char* name;
    const char* body;
    // Left as nullptr where the case needs no further setup; the loop tests it before calling,
    // since calling an empty std::function throws.
    std::function<void(AIConfig&)> extra;  // on the stored value
    std::string key_id;
    std::string key_value;  // of the chat slot's key
    bool gap;
  };
  const std::string stored_key = "sk-openai-0123456789abcdef";
  const Case cases[] = {
      {"masked key keeps the stored one", R"({"slots":{"chat":{"key":"sk-o****cdef"}}})", nullptr, "k1", stored_key,
       false},
      {"blank key keeps the stored one", R"({"slots":{"chat":{"key":"  "}}})", nullptr, "k1", stored_key, false},
      {"a new key replaces it", R"({"slots":{"chat":{"key":" sk-new-key-000000000000 "}}})", nullptr, "k1",
       "sk-new-key-000000000000", false},
      {"new key with a provider switch goes under the new base",
       R"({"slots":{"chat":{"provider":"deepseek","key":"sk-deep-000000000000000"}}})", nullptr, "k2",
       "sk-deep-000000000000000", false},
      {"provider switch without a key is a gap", R"({"slots":{"chat":{"provider":"deepseek"}}})", nullptr, "", "",
       true},
      {"provider switch takes a stored key of the new platform", R"({"slots":{"chat":{"provider":"deepseek"}}})",
       [](AIConfig& c) {
         // The stored base carries a trailing slash that the preset's base lacks. The key must
         // still be found, so the lookup cannot be a plain comparison of the two strings.
         c.Keys.push_back(AIKey{"k2", std::string(b::kDeepSeek) + "/", "sk-deep-2"});
       },
       "k2", "sk-deep-2", false},
      {"a base of the same credential domain keeps the key",
       R"({"slots":{"chat":{"provider":"","base":"https://api.openai.com/v1/"}}})", nullptr, "k1", stored_key, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because `extra` modifies it and a key added for one case would
    // close the gap expected in another.
    AIConfig stored = OpenAIChat();
    if (c.extra) c.extra(stored);
    MergedAIConfig m = effectiveAIConfig(Req(c.body), stored);
    EXPECT_EQ(m.Gap.has_value(), c.gap) << c.name;
    EXPECT_EQ(m.Config.Slots->Chat.KeyID, c.key_id) << c.name;
    EXPECT_EQ(m.Config.Bind("chat").Key, c.key_value) << c.name;
    // The gap carries the slot id and the base, and the message is built from these two alone:
    // "chat" becomes the slot's display name and the base becomes the platform's name in the given
    // locale.
    if (c.gap) {
      EXPECT_EQ(m.Gap->Slot, "chat");
      EXPECT_EQ(missingKeyMessage(m.Gap->Slot, m.Gap->Base, "zh-CN"),
                "「主模型」需要「DeepSeek」的 API Key：已保存的 Key 属于其它平台，换平台后需要重新填写一次");
      EXPECT_EQ(missingKeyMessage(m.Gap->Slot, m.Gap->Base, "en-US"),
                "“Main model” needs an API key for DeepSeek: the saved key belongs to another platform, so after "
                "switching platforms it has to be entered once more");
    }
  }
}

// One body edits three slots in different ways. Vision gives up its own settings, embed does the
// same but keeps its model, and search gets an address that contradicts the provider posted with
// it.
TEST(EffectiveAIConfigTest, SlotFields) {
  AIConfig stored = OpenAIChat();
  stored.Keys.push_back(AIKey{"k2", "http://box:11434/v1", "sk-box"});
  stored.Slots->Vision = AISlot{"own", "custom", "http://box:11434/v1", "k2", "llava", {}};
  stored.Slots->Embed = AISlot{"own", "custom", "http://box:11434/v1", "k2", "nomic-embed", {}};
  MergedAIConfig m = effectiveAIConfig(Req(R"({"slots":{"vision":{"mode":"inherit"},"embed":{"mode":""},
              "search":{"mode":"own","provider":"openai","base":"https://elsewhere.example/v1"}}})"),
                                       stored);
  const AISlots& s = *m.Config.Slots;
  // The posted word "inherit" is stored as the empty mode, the same value that embed posts
  // directly.
  EXPECT_EQ(s.Vision.Mode, "");
  // The joined string is empty only if all four fields are, so one check covers the whole slot.
  EXPECT_EQ(s.Vision.Provider + s.Vision.Base + s.Vision.KeyID + s.Vision.Model, "");
  EXPECT_EQ(s.Embed.Base, "");
  EXPECT_EQ(s.Embed.Model, "nomic-embed");  // embed keeps its model
  // A posted base stays as posted, whatever provider came with it; no
  // stored key is for that address.
  EXPECT_EQ(s.Search.Base, "https://elsewhere.example/v1");
  // The address decides the provider: "openai" was posted, but elsewhere.example is not that
  // preset's host, so the slot becomes "custom".
  EXPECT_EQ(s.Search.Provider, "custom");
  EXPECT_EQ(s.Search.KeyID, "");
  // Search ends up without a key and still reports no gap, unlike the chat slot in the Keys test,
  // which moved away from a platform it had a stored key for.
  EXPECT_FALSE(m.Gap);
}

// Covers how provider and base are reconciled. A posted base wins and determines the provider;
// without one, the provider supplies its preset base; with neither, both stay as stored.
TEST(EffectiveAIConfigTest, AddressesOfSlots) {
  struct Case {
    const char* body;
    std::string provider, base;  // of the chat slot after the merge
  };
  const Case cases[] = {
      // The flat form of an older page, with a local endpoint.
      {R"({"api_base":"http://127.0.0.1:18399/v1","api_key":"sk-local-000000000000"})", "custom",
       "http://127.0.0.1:18399/v1"},
      {R"({"slots":{"chat":{"provider":"openai","base":" http://127.0.0.1:18399/v1 "}}})", "custom",
       "http://127.0.0.1:18399/v1"},
      // A preset's own host, at another path, is that preset.
      {R"({"slots":{"chat":{"provider":"custom","base":"https://api.deepseek.com/beta"}}})", "deepseek",
       "https://api.deepseek.com/beta"},
      // A known provider without a base, or with a blank one, brings its own.
      {R"({"slots":{"chat":{"provider":"deepseek"}}})", "deepseek", std::string(b::kDeepSeek)},
      {R"({"slots":{"chat":{"provider":"zhipu","base":""}}})", "zhipu", std::string(b::kZhipu)},
      {R"({"slots":{"chat":{"model":"gpt-4o-mini"}}})", "openai", std::string(b::kOpenAI)},
  };
  // The merged address is filled in even where the edit leaves a gap: the bare "deepseek" body is
  // the one that reports a gap in the Keys test, yet provider and base are already the new ones
  // here.
  for (const Case& c : cases) {
    MergedAIConfig m = effectiveAIConfig(Req(c.body), OpenAIChat());
    EXPECT_EQ(m.Config.Slots->Chat.Provider, c.provider) << c.body;
    EXPECT_EQ(m.Config.Slots->Chat.Base, c.base) << c.body;
  }
  // The new key of the flat form is stored for the local address, and the
  // OpenAI key stays with OpenAI.
  MergedAIConfig local = effectiveAIConfig(
      Req(R"({"api_base":"http://127.0.0.1:18399/v1","api_key":"sk-local-000000000000"})"), OpenAIChat());
  EXPECT_EQ(local.Config.Bind("chat").Key, "sk-local-000000000000");
  EXPECT_EQ(local.Config.KeyFor(b::kOpenAI), "sk-openai-0123456789abcdef");
}

TEST(EffectiveAIConfigTest, PlatformLists) {
  const AIConfig stored = OpenAIChat();
  MergedAIConfig m = effectiveAIConfig(Req(R"({"platform_models":[{"provider":"dashscope","base":"","models":[]},
                                  {"provider":"","base":"  ","models":["x"]}],
              "slots":{"chat":{"extra_models":[" my-model ",""]}}})"),
                                       stored);
  EXPECT_TRUE(m.Config.PlatformModelList(b::kDashScope).empty());
  PlatformModelSet set;
  // Asserted rather than expected, because `set` is read right after and would be empty if the
  // platform had no entry.
  ASSERT_TRUE(m.Config.platformSet(b::kDashScope, &set));
  // Posting an empty list for the platform is recorded as four hidden models. That is what makes
  // the list above come out empty although the body names no model to remove.
  EXPECT_EQ(set.Hidden.size(), 4u);
  const std::vector<std::string> chat = m.Config.PlatformModelList(b::kOpenAI);
  // The posted " my-model " is trimmed, and it has to show up both in the platform's list and in
  // the slot's own extra models checked below.
  EXPECT_NE(std::find(chat.begin(), chat.end(), "my-model"), chat.end());
  EXPECT_NE(std::find(m.Config.Slots->Chat.ExtraModels.begin(), m.Config.Slots->Chat.ExtraModels.end(), "my-model"),
            m.Config.Slots->Chat.ExtraModels.end());
}

// The flat fields count only when the body has no slot edits. An empty "slots" object is still the
// flat form, while one edited slot makes the merge ignore "api_key" altogether.
TEST(EffectiveAIConfigTest, LegacyShape) {
  const AIConfig stored = OpenAIChat();
  MergedAIConfig legacy = effectiveAIConfig(Req(R"({"slots":{},"api_key":"sk-legacy-00000000000000"})"), stored);
  EXPECT_EQ(legacy.Config.Bind("chat").Key, "sk-legacy-00000000000000");
  MergedAIConfig ignored = effectiveAIConfig(
      Req(R"({"slots":{"chat":{"model":"gpt-4o-mini"}},"api_key":"sk-legacy-00000000000000"})"), stored);
  EXPECT_EQ(ignored.Config.Bind("chat").Key, "sk-openai-0123456789abcdef");
  EXPECT_EQ(ignored.Config.Slots->Chat.Model, "gpt-4o-mini");
  // A vision key and model in the flat form make vision its own slot.
  MergedAIConfig vision = effectiveAIConfig(
      Req(R"({"vision_provider":"dashscope","vision_api_key":"sk-dash-000000000000","vision_model":"qwen3.7-plus"})"),
      stored);
  EXPECT_EQ(vision.Config.Slots->Vision.Mode, "own");
  EXPECT_EQ(vision.Config.Bind("vision").Key, "sk-dash-000000000000");
}

class SaveAIConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement only counts, so a save does not run a real sweep. It captures the fixture,
    // which is why TearDown has to remove it before the members are destroyed.
    SetReembedSweepForTest([this](const BootJob&) { ++sweeps_; });
    // SaveAIConfig returns an Error that tests true on failure, hence ASSERT_FALSE for a save that
    // must succeed.
    ASSERT_FALSE(SaveAIConfig(path_, OpenAIChat()));
  }
  void TearDown() override { SetReembedSweepForTest(nullptr); }
  AIConfig Stored() { return *LoadAIConfig(path_); }

  FakeLocalSecrets secrets_;
  ScopedTempDir tmp_{"qel_aisave"};
  // Initialised from tmp_, so it has to stay declared after it: members are constructed in
  // declaration order.
  std::string path_ = tmp_.Sub("ai_config.yml");
  std::atomic<int> sweeps_{0};
};

TEST_F(SaveAIConfigTest, GapWritesNothing) {
  // The file's text is compared rather than the loaded settings, so even a rewrite that changes
  // only the layout would be noticed.
  const std::string before = *ReadFile(path_);
  Result<AISaveResult> r = SaveAIConfigRequest(path_, Req(R"({"slots":{"chat":{"provider":"zhipu"}}})"), "zh-CN");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("「主模型」需要「智谱 GLM」的 API Key"), std::string::npos);
  r = SaveAIConfigRequest(path_, Req(R"({"slots":{"chat":{"provider":"zhipu"}}})"), "en-US");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("“Main model” needs an API key for Zhipu GLM"), std::string::npos);
  EXPECT_EQ(*ReadFile(path_), before);
}

TEST_F(SaveAIConfigTest, RerankClearedWithoutARerankEndpoint) {
  Result<AISaveResult> r =
      SaveAIConfigRequest(path_, Req(R"({"slots":{"rerank":{"model":"gte-rerank-v2"}}})"), "zh-CN");
  ASSERT_TRUE(r.ok());
  // The result reports the model that was kept, not the one posted, so a caller can tell that its
  // choice was dropped although the save succeeded.
  EXPECT_EQ(r->RerankModel, "");
  EXPECT_EQ(Stored().Slots->Rerank.Model, "");
}

TEST_F(SaveAIConfigTest, ReembeddingOnlyWhenTheIdentityChangesAndTheVectorsWereInvalidated) {
  TestVault vault("qel_aisave_vault");
  vault.MakeCurrent();
  Database& db = vault.db();
  // The row starts out as embedded for its current text: vec_hash is "v3:" followed by the content
  // hash. Done being 0 after the steps therefore shows that the saves invalidated it.
  ASSERT_TRUE(db.Exec("INSERT INTO documents (rel_path, content_hash, vec_hash) VALUES ('a.md', 'h', 'v3:h')").ok());
  struct Step {
    const char* body;
    bool reembedding;
  };
  const Step steps[] = {
      // Embed inherits chat: a model of its own is a new identity.
      {R"({"slots":{"embed":{"model":"text-embedding-3-small"}}})", true},
      {R"({"slots":{"embed":{"model":"text-embedding-3-small"}}})", false},
      // A new chat base moves the inheriting embed slot.
      {R"({"slots":{"chat":{"provider":"custom","base":"http://box:11434/v1","key":"sk-box-0000000000000000"}}})",
       true},
      // Clearing the embedding model is no new identity.
      {R"({"slots":{"embed":{"model":""}}})", false},
  };
  // The steps share one file and build on each other, so their order matters. The second posts the
  // same model as the first and expects false only because the first was saved; the third changes
  // embed's endpoint through chat.
  for (const Step& s : steps) {
    Result<AISaveResult> r = SaveAIConfigRequest(path_, Req(s.body), "zh-CN");
    ASSERT_TRUE(r.ok()) << s.body;
    EXPECT_EQ(r->Reembedding, s.reembedding) << s.body;
  }
  ReembedProgress p = CurrentReembedProgress();
  // Compared with the live setting instead of a fixed value, so the check does not depend on
  // whether embedding is enabled for the process.
  EXPECT_EQ(p.Active, embeddingEnabled());
  EXPECT_EQ(p.Total, 1);
  EXPECT_EQ(p.Done, 0);
  // A failure mark for the current text counts as settled, as does a vector.
  ASSERT_FALSE(UpdateDocVecHash(db, 1, "permanent:h"));
  p = CurrentReembedProgress();
  EXPECT_FALSE(p.Active);
  EXPECT_EQ(p.Failed, 1);
  ASSERT_FALSE(UpdateDocVecHash(db, 1, "v3:h"));
  EXPECT_EQ(CurrentReembedProgress().Done, 1);

  // Without an open vault the vectors cannot be invalidated: no re-embedding.
  db.Close();
  Result<AISaveResult> r = SaveAIConfigRequest(path_, Req(R"({"slots":{"embed":{"model":"other"}}})"), "zh-CN");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Reembedding);
  // The settings are still written: a vault that is not open only rules out the re-embedding, not
  // the save.
  EXPECT_EQ(Stored().Slots->Embed.Model, "other");
}

// Each save reads the file, merges its edit and writes the whole result. If two of them
// overlapped, the later write would put back the other's old value. The edits touch different
// fields, so either order has to give the same end state.
TEST_F(SaveAIConfigTest, ConcurrentSavesBothLand) {
  std::thread a([&] { ASSERT_TRUE(SaveAIConfigRequest(path_, Req(R"({"image_ocr":false})"), "zh-CN").ok()); });
  std::thread c(
      [&] { ASSERT_TRUE(SaveAIConfigRequest(path_, Req(R"({"slots":{"chat":{"model":"m2"}}})"), "zh-CN").ok()); });
  // Both threads must be finished before the file is read, or one of the edits could still be on
  // its way.
  a.join();
  c.join();
  AIConfig s = Stored();
  EXPECT_FALSE(s.ImageOCREnabled());
  EXPECT_EQ(s.Slots->Chat.Model, "m2");
}

}  // namespace
}  // namespace qel
