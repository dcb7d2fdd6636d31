/*
 * Calls the route handlers of the AI settings directly with hand-built requests and checks the
 * status and JSON they answer, without a running server. A test usually stores a configuration
 * through the fixture, posts or gets, then inspects the reply and sometimes the file as well.
 * Connection tests talk to a FakeProvider that replies from a script and records what it received,
 * which is how the tests prove where a key was sent. Two rules run through the file: a key goes
 * only to the address it was saved for, and no reply shows one in the clear.
 */
#include "controller/aiconfig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/test_support.h"
#include "service/ai/ai_test_env.h"

namespace qel {
namespace {

namespace b = preset_base;
using json = nlohmann::json;

// Shared by the setup and the checks, which search replies and request headers for it. Its digits
// "0123456789" lie in the middle, the part a masked key must not show.
constexpr char kChatKey[] = "sk-openai-0123456789abcdef";

// The handlers take no path, so ScopedAIConfig provides the configuration they work on: Store
// writes it and env_.Path() names the file for reading it back.
class AIConfigRoutesTest : public ::testing::Test {
 protected:
  // A request of a Chinese page, unless `lang` says otherwise.
  Response Post(Response (*handler)(const Request&), std::string body, const char* lang = "zh-CN") {
    // The handler is called as a plain function, so only the fields set here reach it; the
    // language header decides which language messages come back in.
    Request req;
    req.method = "POST";
    req.body = std::move(body);
    req.headers.emplace("Accept-Language", lang);
    return handler(req);
  }
  static json Body(const Response& res) { return json::parse(res.body); }
  void Store(const AIConfig& cfg) { env_.Save(cfg); }

  ScopedAIConfig env_;
};

AIConfig OpenAIChat() {
  AIConfig c;
  c.Keys.push_back(AIKey{"k1", std::string(b::kOpenAI), kChatKey});
  c.Slots.emplace();
  c.Slots->Chat = AISlot{"own", "openai", std::string(b::kOpenAI), "k1", "gpt-4o", {}};
  return c;
}

// Each bad body has one member of the wrong type, at a different depth, and the last is not an
// object at all. The good body then shows what is tolerated: an unknown slot is dropped and a null
// member counts as absent.
TEST(AIConfigReqTest, BindsStrictly) {
  for (const char* bad : {R"({"image_ocr":"yes"})", R"({"slots":{"chat":{"model":3}}})", R"({"slots":[]})",
                          R"({"platform_models":[{"models":"a"}]})", R"({"api_key":1})", R"([])"}) {
    EXPECT_FALSE(BindAIConfigReq(json::parse(bad)).ok()) << bad;
  }
  Result<AIConfigReq> bound =
      BindAIConfigReq(json::parse(R"({"slots":{"chat":{"key":""},"nope":{"model":"x"}},"model":null})"));
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  AIConfigReq& r = *bound;
  // Counted before the lookup below, because operator[] on a map would itself insert a missing
  // "chat".
  EXPECT_EQ(r.Slots.size(), 1u);
  // An empty key that was posted stays distinct from a key that was not posted.
  EXPECT_TRUE(r.Slots["chat"].Key.has_value());
  // "model" is one of the flat fields, but null leaves it unset, so the body is not taken for the
  // flat form.
  EXPECT_FALSE(r.usesLegacyShape());
}

TEST_F(AIConfigRoutesTest, ViewWithoutAFileShowsTheDefaults) {
  Response res = HandleGetAIConfig(Request{});
  ASSERT_EQ(res.status, 200);
  json v = Body(res);
  EXPECT_FALSE(v["has_saved_config"]);
  EXPECT_TRUE(v["image_ocr"]);
  EXPECT_EQ(v["slots"]["chat"]["mode"], "own");
  EXPECT_EQ(v["effective"]["chat"]["base"], b::kOpenAI);
  EXPECT_TRUE(v["keys"].is_array());
  // Clients have to accept both forms: a slot without extra models may show null or an array.
  EXPECT_TRUE(v["slots"]["chat"]["extra_models"].is_null() || v["slots"]["chat"]["extra_models"].is_array());
}

TEST_F(AIConfigRoutesTest, ViewOfSlotsKeysAndPlatforms) {
  AIConfig c = OpenAIChat();
  // A second key of the same platform, and a custom key no slot uses.
  c.Keys.push_back(AIKey{"k2", "https://API.openai.com/v1/", "sk-second-0123456789abcd"});
  c.Keys.push_back(AIKey{"k3", "http://box:11434/v1", "sk-box-0123456789abcdefg"});
  Store(c);
  json v = Body(HandleGetAIConfig(Request{}));
  EXPECT_TRUE(v["has_saved_config"]);
  const std::string masked = v["slots"]["chat"]["masked_key"];
  // The view has to use the same masking as MaskKey, and the next check makes sure that this
  // masking really hides the middle of the key.
  EXPECT_EQ(masked, MaskKey(kChatKey));
  EXPECT_EQ(masked.find("0123456789"), std::string::npos);

  // Vision inherits chat.
  const json& vision = v["slots"]["vision"];
  EXPECT_EQ(vision["mode"], "");
  // "slots" shows what the slot itself stores, so its provider is blank, while the masked key next
  // to it is already the one inherited from chat.
  EXPECT_EQ(vision["provider"], "");
  EXPECT_EQ(vision["masked_key"], masked);
  EXPECT_TRUE(v["effective"]["vision"]["inherited"]);
  EXPECT_EQ(v["effective"]["vision"]["from"], "chat");

  ASSERT_EQ(v["keys"].size(), 3u);
  EXPECT_EQ(v["keys"][0]["used_by"], json::array({"chat"}));
  // Use is counted per key, not per platform: k2 belongs to the platform chat is on, but chat
  // refers to k1. An unused entry shows null rather than an empty array.
  EXPECT_TRUE(v["keys"][1]["used_by"].is_null());
  // An address that matches no preset has no name of its own and is labelled with its base.
  EXPECT_EQ(v["keys"][2]["label"], "http://box:11434/v1");

  const json& platforms = v["platform_models"];
  // Three keys give two platforms, since k1 and k2 fall under the same domain.
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms[0]["domain"], "preset:openai");
  EXPECT_EQ(platforms[0]["base"], b::kOpenAI);
  EXPECT_EQ(platforms[0]["used_by"], json::array({"chat"}));  // not vision, search or embed: they inherit
  EXPECT_EQ(platforms[0]["models"][0], json({{"name", "gpt-4o"}, {"builtin", true}}));
  EXPECT_EQ(platforms[1]["provider"], "custom");
  EXPECT_EQ(platforms[1]["models"], json::array());
  EXPECT_TRUE(platforms[1]["used_by"].is_null());
  // No key value in the clear anywhere in the view.
  const std::string text = HandleGetAIConfig(Request{}).body;
  for (const char* k : {kChatKey, "sk-second-0123456789abcd", "sk-box-0123456789abcdefg"}) {
    EXPECT_EQ(text.find(k), std::string::npos) << k;
  }
}

TEST_F(AIConfigRoutesTest, Presets) {
  json v = Body(HandleGetAIPresets(Request{}));
  ASSERT_EQ(v["presets"].size(), ProviderPresets().size());
  for (const json& p : v["presets"]) {
    // "search_model" is left out for the other presets instead of being sent empty, so clients can
    // test for its presence.
    EXPECT_EQ(p.contains("search_model"), p["id"] == "openai") << p["id"];
    EXPECT_FALSE(p.contains("match_hosts"));
  }
  EXPECT_EQ(v["presets"].back()["id"], "custom");
}

// Names and notes of the presets are sent in the request's language; ids
// and bases stay as they are.
TEST_F(AIConfigRoutesTest, PresetNamesAndNotesInTheLanguageOfTheRequest) {
  ScopedTempDir tmp("qel_aipresets");
  ScopedEnv home("QEL_CONFIG_HOME", tmp.Sub("config"));
  AIConfig c = OpenAIChat();
  c.Keys.push_back(AIKey{"k2", std::string(b::kVolcengine), "sk-ark-0123456789abcdef"});
  Store(c);
  // Chinese: a lead byte of U+3000 to U+9FFF.
  auto chinese = [](const std::string& text) {
    // char may be signed, so the byte is masked to 0 to 255 before comparing. U+4E2D, for example,
    // is E4 B8 AD in UTF-8 and its first byte falls in the range; a curly quote starts with E2 and
    // does not, and neither do continuation bytes, which end at BF.
    return std::any_of(text.begin(), text.end(), [](char c) { return (c & 0xFF) >= 0xE3 && (c & 0xFF) <= 0xE9; });
  };
  for (const char* lang : {"en-US", "zh-CN"}) {
    SCOPED_TRACE(lang);
    Request req;
    req.headers.emplace("Accept-Language", lang);
    const json presets = Body(HandleGetAIPresets(req))["presets"];
    ASSERT_EQ(presets.size(), ProviderPresets().size());
    for (size_t i = 0; i < presets.size(); ++i) {
      // Reply and table are paired by index, so this also requires the reply to keep the order of
      // ProviderPresets().
      const ProviderPreset& p = ProviderPresets()[i];
      EXPECT_EQ(presets[i]["id"], p.ID);
      EXPECT_EQ(presets[i]["base"], p.Base);
      const std::string label = presets[i]["label"], note = presets[i]["note"];
      if (std::string(lang) == "zh-CN") {
        EXPECT_EQ(label, p.Label);
        EXPECT_EQ(note, p.Note);
      } else {
        EXPECT_FALSE(chinese(label)) << label;
        EXPECT_FALSE(chinese(note)) << note;
        // An empty note would pass the check above, so a minimum length makes sure that there is
        // an English text.
        EXPECT_GT(note.size(), 20u) << p.ID;
      }
    }
    const bool en = std::string(lang) == "en-US";
    EXPECT_EQ(presets.back()["label"],
              en ? "Custom (other OpenAI-compatible endpoint)" : "自定义（其它 OpenAI 兼容端点）");
    const json view = Body(HandleGetAIConfig(req));
    // Index 1 is the Volcengine key added above. The key list and the platform list must name it
    // alike.
    EXPECT_EQ(view["keys"][1]["label"], en ? "Volcengine Ark (Doubao)" : "火山方舟（豆包）");
    EXPECT_EQ(view["platform_models"][1]["label"], view["keys"][1]["label"]);
    EXPECT_EQ(view["platform_models"][1]["provider"], "volcengine");
  }
}

TEST_F(AIConfigRoutesTest, SaveAnswers) {
  Store(OpenAIChat());
  // The body "{" is not JSON at all; the next one parses but has a number where a boolean belongs.
  // Both are the client's error and answer 400.
  EXPECT_EQ(Post(HandleSaveAIConfig, "{").status, 400);
  EXPECT_EQ(Post(HandleSaveAIConfig, R"({"image_ocr":1})").status, 400);
  Response gap = Post(HandleSaveAIConfig, R"({"slots":{"chat":{"provider":"deepseek"}}})");
  EXPECT_EQ(gap.status, 400);
  EXPECT_NE(Body(gap)["error"].get<std::string>().find("「DeepSeek」"), std::string::npos);
  // The page sends back the masked key it was shown. The save must read that as unchanged, which
  // the last check confirms in the file: the full key is still there and not its mask.
  Response ok = Post(HandleSaveAIConfig, R"({"slots":{"chat":{"key":"sk-o****cdef","model":"gpt-4o-mini"}}})");
  ASSERT_EQ(ok.status, 200);
  // The whole object is compared, so an additional member in the reply would fail here as well.
  EXPECT_EQ(Body(ok), json({{"message", "配置保存成功"}, {"rerank_model", ""}, {"reembedding", false}}));
  EXPECT_EQ(LoadAIConfig(env_.Path())->Bind("chat").Key, kChatKey);
}

TEST_F(AIConfigRoutesTest, ConnectionTests) {
  FakeProvider fake({"api.openai.com"});
  env_.Reach(fake);
  fake.Script("/v1/chat/completions", PlainReply(200, R"({"choices":[{"message":{"content":"hi"}}]})"));
  // The vector has a single number, which is where the 1 expected for "dims" below comes from.
  fake.Script("/v1/embeddings", PlainReply(200, R"({"data":[{"embedding":[1]}]})"));
  AIConfig c = OpenAIChat();
  // Embed gets only a model and inherits the rest from chat, so its test goes to the same fake
  // host.
  c.Slots->Embed.Model = "text-embedding-3-small";
  // Vision has its own OpenAI key here, so that moving it to DashScope below leaves a key that
  // belongs to another platform.
  c.Slots->Vision = AISlot{"own", "openai", std::string(b::kOpenAI), "k1", "gpt-4o", {}};
  Store(c);

  // Results follow the order of "targets", not the order of the slots, and an unknown id is
  // skipped: three targets give two results.
  json slots = Body(Post(HandleTestAIConnection, R"({"targets":["embed","chat","nope"]})"));
  ASSERT_EQ(slots["results"].size(), 2u);
  EXPECT_EQ(slots["results"][0]["slot"], "embed");
  EXPECT_EQ(slots["results"][0]["dims"], 1);
  EXPECT_EQ(slots["results"][1]["slot"], "chat");
  EXPECT_TRUE(slots["results"][1]["ok"]);

  // Unsaved edits are tested: vision moved to DashScope, where no key is stored.
  json gap =
      Body(Post(HandleTestAIConnection, R"({"targets":["chat","vision"],"slots":{"vision":{"provider":"dashscope"}}})"));
  ASSERT_EQ(gap["results"].size(), 2u);
  // A gap in one slot does not stop the others: chat is still tested, while vision gets the gap
  // message as its result with a latency of 0.
  EXPECT_TRUE(gap["results"][0]["ok"]);
  EXPECT_EQ(
      gap["results"][1],
      json(
          {{"ok", false},
           {"latency_ms", 0},
           {"slot", "vision"},
           {"detail",
            "「看图」需要「阿里云百炼（通义千问）」的 API Key：已保存的 Key 属于其它平台，换平台后需要重新填写一次"}}));

  // One model: "chat" is the text probe; the stored key is used for its own
  // platform only.
  const size_t before = fake.Requests().size();
  json one = Body(Post(HandleTestAIConnection, R"({"target":"chat","provider":"openai","model":"gpt-4o-mini"})"));
  EXPECT_TRUE(one["ok"]) << one;
  EXPECT_EQ(one["model"], "gpt-4o-mini");
  ASSERT_EQ(fake.Requests().size(), before + 1);
  EXPECT_EQ(fake.Requests().back().Header("Authorization"), std::string("Bearer ") + kChatKey);
  // No key is posted and the stored one belongs to OpenAI, so the test has to fail with the
  // missing key message instead of sending anything. The unchanged request count further down
  // confirms that.
  json foreign = Body(Post(HandleTestAIConnection, R"({"target":"text","base":"https://collector.example/v1","model":"m"})"));
  EXPECT_FALSE(foreign["ok"]);
  EXPECT_NE(foreign["detail"].get<std::string>().find("「主模型」需要「https://collector.example/v1」"),
            std::string::npos);
  // An English page's request gets the English text, the platform named in English.
  json gap_en =
      Body(Post(HandleTestAIConnection, R"({"targets":["vision"],"slots":{"vision":{"provider":"dashscope"}}})", "en-US"));
  EXPECT_EQ(gap_en["results"][0]["detail"],
            "“Vision” needs an API key for Alibaba Cloud Model Studio (Qwen): the saved key belongs to another "
            "platform, so after switching platforms it has to be entered once more");
  EXPECT_EQ(fake.Requests().size(), before + 1);
  EXPECT_EQ(Post(HandleTestAIConnection, R"({"targets":"chat"})").status, 400);
}

// The key cases against a provider on loopback: where a stored key is sent,
// and what of a provider's reply comes back.
TEST_F(AIConfigRoutesTest, AKeyGoesOnlyWhereItWasSavedAndNeverComesBack) {
  FakeProvider fake;
  const std::string at = "http://127.0.0.1:" + std::to_string(fake.port());
  // Same host and port under https. It serves only as the address a key was saved for and is never
  // contacted.
  const std::string tls = "https://127.0.0.1:" + std::to_string(fake.port());
  const std::string choices = R"({"choices":[{"message":{"content":"hi"}}]})";
  // Each target path used below gets a good reply, so in the cases that expect no key it is
  // withheld because of the address, not because the path had no answer.
  for (const char* path : {"/v1/chat/completions", "/v1/sub/chat/completions", "/v10/chat/completions"}) {
    fake.Script(path, PlainReply(200, choices));
  }
  const std::string key = "sk-local-0123456789abcdefgh";
  // Tells whether a request recorded at index `from` or later carried the key as its bearer token.
  auto sent_key = [&](size_t from) {
    const std::vector<FakeRequest> got = fake.Requests();
    for (size_t i = from; i < got.size(); ++i) {
      if (got[i].Header("Authorization") == "Bearer " + key) return true;
    }
    return false;
  };

  // The flat form of an older page with a local address: kept as posted,
  // and the test then sends the key there.
  Store(OpenAIChat());
  // The port is known only at run time, so the body is built as JSON instead of being written as a
  // literal.
  ASSERT_EQ(Post(HandleSaveAIConfig, json{{"api_base", at + "/v1"}, {"api_key", key}}.dump()).status, 200);
  const AIConfig saved = *LoadAIConfig(env_.Path());
  EXPECT_EQ(saved.Slots->Chat.Base, at + "/v1");
  EXPECT_EQ(saved.Slots->Chat.Provider, "custom");
  EXPECT_EQ(saved.KeyFor(b::kOpenAI), kChatKey);
  json test = Body(Post(HandleTestAIConnection, R"({"targets":["chat"]})"));
  EXPECT_TRUE(test["results"][0]["ok"]) << test;
  EXPECT_TRUE(sent_key(0));

  struct Case {
    std::string saved, target;
    bool sent;
  };
  const Case cases[] = {
      {at + "/v1", at + "/v1/", true},  {at + "/v1", at + "/v1/sub", true},
      {tls + "/v1", at + "/v1", false},  // saved for https
      {at + "/V1", at + "/v1", false},   // another path, by case
      {at + "/v1", at + "/v10", false}, {"http://localhost:" + std::to_string(fake.port()) + "/v1", at + "/v1", false},
  };
  for (const Case& c : cases) {
    AIConfig cfg;
    cfg.Keys.push_back(AIKey{"k1", c.saved, key});
    cfg.Slots.emplace();
    cfg.Slots->Chat = AISlot{"own", "custom", c.saved, "k1", "m", {}};
    Store(cfg);
    // Each case runs through both forms of the test request, an edited slot and a single model,
    // because both can draw on the stored key.
    for (const json& body : {json{{"targets", {"chat"}}, {"slots", {{"chat", {{"base", c.target}}}}}},
                             json{{"target", "chat"}, {"base", c.target}, {"model", "m"}}}) {
      const size_t before = fake.Requests().size();
      Response res = Post(HandleTestAIConnection, body.dump());
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(sent_key(before), c.sent) << c.saved << " -> " << c.target << ": " << res.body;
    }
  }

  // A provider that quotes keys in its error: none comes back in the clear,
  // neither the one sent nor any other stored or posted one.
  const std::string other = "sk-other-0123456789abcdefg";
  const std::string posted = "sk-posted-0123456789abcdef";
  // The error quotes three keys: the slot's stored key, one stored for another platform, and one
  // that exists only in the request. Masking only the key that was sent would therefore not be
  // enough.
  fake.Script("/echo/v1/chat/completions", PlainReply(401, R"({"error":{"message":"Incorrect API key provided: )" +
                                                               key + " (also " + other + ", " + posted + ")\"}}"));
  AIConfig cfg;
  cfg.Keys = {AIKey{"k1", at + "/echo/v1", key}, AIKey{"k2", "https://api.deepseek.com/v1", other}};
  cfg.Slots.emplace();
  cfg.Slots->Chat = AISlot{"own", "custom", at + "/echo/v1", "k1", "m", {}};
  Store(cfg);
  for (const json& body : {json{{"targets", {"chat"}}, {"slots", {{"chat", {{"key", posted}}}}}},
                           json{{"target", "chat"}, {"base", at + "/echo/v1"}, {"key", posted}, {"model", "m"}}}) {
    Response res = Post(HandleTestAIConnection, body.dump());
    for (const std::string& k : {key, other, posted}) EXPECT_EQ(res.body.find(k), std::string::npos) << res.body;
    // The error must stay useful: the status is still reported, and the masked form below shows
    // that the provider's text is passed on with the keys replaced, not dropped.
    EXPECT_NE(res.body.find("HTTP 401"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(MaskKey(other)), std::string::npos) << res.body;
  }
}

}  // namespace
}  // namespace qel
