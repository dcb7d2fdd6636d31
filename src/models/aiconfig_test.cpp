/*
 * Checks how a configuration resolves its slots, keys and model lists, using small values built by
 * two helpers: one in the flat form, one with slots and a key k1. The slot tests bind a value and
 * compare model, origin and usability; the key tests look up, replace and mask saved keys. The
 * model tests store lists per platform and read them back through the chat picker and the slot
 * sync. Expected names, batch sizes and hosts come from the preset table, so a change there can
 * change the results here.
 */
#include "models/aiconfig.h"

#include <gtest/gtest.h>

#include <functional>

namespace qel {
namespace {

namespace b = preset_base;

// A legacy flat configuration with one chat endpoint.
AIConfig Flat(std::string_view base, std::string_view key, std::string_view model) {
  AIConfig c;
  c.APIBase = base;
  c.APIKey = key;
  c.Model = model;
  return c;
}

// A configuration with slots: chat on `base` with key k1.
AIConfig WithSlots(std::string_view base, std::string_view key, std::string_view model) {
  AIConfig c;
  // The key's base equals the slot's address, since a slot refuses a key saved for another
  // address.
  c.Keys.push_back(AIKey{"k1", std::string(base), std::string(key)});
  c.Slots.emplace();
  c.Slots->Chat = AISlot{"own", "", std::string(base), "k1", std::string(model), {}};
  return c;
}

// Runs each row on the value as made and on its normalised form, so both must resolve alike. A row
// with an empty `from` expects a binding that comes from no slot.
TEST(AIConfigBindTest, Cases) {
  struct Case {
    std::string name;
    std::function<AIConfig()> make;
    std::string slot;
    bool usable;
    std::string model;
    std::string from;
  };
  const Case cases[] = {
      {"chat complete", [] { return Flat(b::kOpenAI, "sk-1", "gpt-4o"); }, "chat", true, "gpt-4o", "chat"},
      {"chat without model", [] { return Flat(b::kOpenAI, "sk-1", ""); }, "chat", false, "", "chat"},
      {"chat without key", [] { return Flat(b::kOpenAI, "", "gpt-4o"); }, "chat", false, "gpt-4o", "chat"},
      {"chat off is own",
       [] {
         AIConfig c = WithSlots(b::kOpenAI, "sk-1", "gpt-4o");
         // Chat has no off state: the mode is read as "own" and the slot stays usable.
         c.Slots->Chat.Mode = "off";
         return c;
       },
       "chat", true, "gpt-4o", "chat"},
      {"vision on deepseek pro", [] { return Flat(b::kDeepSeek, "sk-1", "deepseek-v4-pro"); }, "vision", true,
       "deepseek-flash", "chat"},
      {"vision on deepseek alias", [] { return Flat(b::kDeepSeek, "sk-1", "deepseek-v4-flash"); }, "vision", true,
       "deepseek-v4-flash", "chat"},
      {"vision inherits custom", [] { return Flat("http://box:11434/v1", "sk-1", "llama"); }, "vision", false, "llama",
       "chat"},
      {"own vision on custom",
       [] {
         // Uses the same custom address as the row before, where vision inherited from chat is not
         // usable; a vision slot of its own makes it so.
         AIConfig c = WithSlots(b::kOpenAI, "sk-1", "gpt-4o");
         c.Keys.push_back(AIKey{"k2", "http://box:11434/v1", "sk-2"});
         c.Slots->Vision = AISlot{"own", "", "http://box:11434/v1", "k2", "llava", {}};
         return c;
       },
       "vision", true, "llava", "vision"},
      {"legacy vision on blank base",
       [] {
         // Gives a vision key and model but no vision address, and the binding still counts as
         // vision's own, not inherited from chat.
         AIConfig c = Flat(b::kDeepSeek, "sk-1", "deepseek-v4-pro");
         c.VisionAPIKey = "sk-v";
         c.VisionModel = "qwen3.7-plus";
         return c;
       },
       "vision", true, "qwen3.7-plus", "vision"},
      {"search on openai", [] { return Flat(b::kOpenAI, "sk-1", "gpt-4o"); }, "search", true, "gpt-5-search-api",
       "chat"},
      {"search on openai without model", [] { return Flat(b::kOpenAI, "sk-1", ""); }, "search", false, "", "chat"},
      {"search on dashscope", [] { return Flat(b::kDashScope, "sk-1", "qwen3.7-max"); }, "search", true, "qwen3.7-max",
       "chat"},
      {"search on zhipu", [] { return Flat(b::kZhipu, "sk-1", "glm-4.6"); }, "search", true, "glm-4.6", "chat"},
      {"search on gemini", [] { return Flat(b::kGemini, "sk-1", "gemini-3.5-flash-lite"); }, "search", false,
       "gemini-3.5-flash-lite", "chat"},
      {"search on volcengine", [] { return Flat(b::kVolcengine, "sk-1", "doubao-seed-evolving"); }, "search", false,
       "doubao-seed-evolving", "chat"},
      {"search on deepseek", [] { return Flat(b::kDeepSeek, "sk-1", "deepseek-flash"); }, "search", false,
       "deepseek-flash", "chat"},
      {"search on custom", [] { return Flat("http://box/v1", "sk-1", "m"); }, "search", false, "m", "chat"},
      {"rerank on dashscope",
       [] {
         // Differs from the next row in the address alone. The intl preset lists no rerank model,
         // and there the slot stays unusable even with a model set, though the model is still
         // reported.
         AIConfig c = Flat(b::kDashScope, "sk-1", "qwen3.7-plus");
         c.RerankModel = "gte-rerank-v2";
         return c;
       },
       "rerank", true, "gte-rerank-v2", "chat"},
      {"rerank on dashscope intl",
       [] {
         AIConfig c = Flat(b::kDashScopeIntl, "sk-1", "qwen3.7-plus");
         c.RerankModel = "gte-rerank-v2";
         return c;
       },
       "rerank", false, "gte-rerank-v2", "chat"},
      {"rerank through own embed",
       [] {
         // The rerank slot sets just a model. It takes its endpoint from the embed slot, which has
         // its own, before falling back to chat on a platform without rerank.
         AIConfig c = WithSlots(b::kDeepSeek, "sk-1", "deepseek-flash");
         c.Keys.push_back(AIKey{"k2", std::string(b::kDashScope), "sk-2"});
         c.Slots->Embed = AISlot{"own", "", std::string(b::kDashScope), "k2", "text-embedding-v4", {}};
         c.Slots->Rerank.Model = "gte-rerank-v2";
         return c;
       },
       "rerank", true, "gte-rerank-v2", "embed"},
      {"embed off",
       [] {
         // The model stays in the configuration, but the binding of a switched-off slot reports it
         // blank.
         AIConfig c = WithSlots(b::kOpenAI, "sk-1", "gpt-4o");
         c.Slots->Embed = AISlot{"off", "", "", "", "text-embedding-3-small", {}};
         return c;
       },
       "embed", false, "", "chat"},
      {"unknown slot", [] { return Flat(b::kOpenAI, "sk-1", "gpt-4o"); }, "other", false, "", ""},
  };
  for (const Case& c : cases) {
    const AIConfig cfg = c.make();
    // Noted before binding, to compare with afterwards.
    const bool legacy = !cfg.Slots;
    for (const AIConfig& form : {cfg, NormalizeAIConfig(cfg)}) {
      Binding got = form.Bind(c.slot);
      EXPECT_EQ(got.Usable, c.usable) << c.name;
      EXPECT_EQ(got.Model, c.model) << c.name;
      EXPECT_EQ(got.From, c.from) << c.name;
      // A slot is inherited when it resolves through a different slot; the unknown slot has no
      // origin and so is not.
      EXPECT_EQ(got.Inherited, !c.from.empty() && c.from != c.slot) << c.name;
    }
    // Binding a legacy value adds no slots to it.
    EXPECT_EQ(!cfg.Slots, legacy) << c.name;
  }
}

// The search style comes from the preset at the address, so a custom host has none. Mode "off" on
// chat comes back as "own".
TEST(AIConfigBindTest, SearchSpecAndChatMode) {
  Binding s = Flat(b::kOpenAI, "sk-1", "gpt-4o").Bind("search");
  EXPECT_EQ(s.Search.Style, "model");
  EXPECT_EQ(s.Provider, "openai");
  EXPECT_EQ(s.Key, "sk-1");
  EXPECT_TRUE(Flat("http://box/v1", "sk", "m").Bind("search").Search.Style.empty());
  AIConfig off = WithSlots(b::kOpenAI, "sk-1", "gpt-4o");
  off.Slots->Chat.Mode = "off";
  EXPECT_EQ(off.Bind("chat").Mode, "own");
}

// The embedding identity joins model and normalised address, while EmbedCreds returns the address
// as typed. Both still answer with the embed slot off, through the chat endpoint.
TEST(AIConfigBindTest, EmbedAccessors) {
  AIConfig c = WithSlots("HTTPS://API.OpenAI.com/v1/", "sk-1", "gpt-4o");
  c.Slots->Embed = AISlot{"off", "", "", "", "text-embedding-3-small", {}};
  std::string base, key;
  c.EmbedCreds(&base, &key);
  EXPECT_EQ(base, "HTTPS://API.OpenAI.com/v1/");
  EXPECT_EQ(key, "sk-1");
  EXPECT_EQ(c.EmbedIdentity(), "text-embedding-3-small@https://api.openai.com/v1");
  EXPECT_EQ(c.EmbedProviderID(), "openai");
  // The batch limit in the openai preset row.
  EXPECT_EQ(c.EmbedBatchMax(), 100);
  AIConfig other = WithSlots("https://api.openai.com/v1", "sk-1", "gpt-4o");
  other.Slots->Embed.Model = "text-embedding-3-small";
  // Letter case and the trailing slash of the address must not change the identity, nor must
  // switching the slot off.
  EXPECT_EQ(other.EmbedIdentity(), c.EmbedIdentity());

  AIConfig blank = Flat("", "", "");
  blank.EmbeddingModel = "e";
  // With a model but no address the separator stays; with no model the whole identity is blank.
  EXPECT_EQ(blank.EmbedIdentity(), "e@");
  EXPECT_EQ(blank.EmbedProviderID(), "custom");
  EXPECT_EQ(Flat("", "", "").EmbedIdentity(), "");

  EXPECT_TRUE(Flat(b::kDashScope, "sk", "m").RerankAvailable());
  EXPECT_FALSE(Flat(b::kDashScopeIntl, "sk", "m").RerankAvailable());
  EXPECT_TRUE(AIConfig{}.ImageOCREnabled());
}

TEST(AIConfigKeyTest, KeyFor) {
  AIConfig c;
  c.Keys = {{"k1", "https://api.openai.com/v1", "sk-openai"}, {"k2", "http://box/v1", "sk-box"}};
  EXPECT_EQ(c.KeyFor(""), "");
  EXPECT_EQ(c.KeyFor("HTTP://BOX/v1/"), "sk-box");
  EXPECT_EQ(c.KeyFor("https://api.openai.com/v1/sub"), "sk-openai");
  // Only to the address it was saved for: not another path of the host,
  // nor the same address over another scheme.
  EXPECT_EQ(c.KeyFor("https://api.openai.com/other"), "");
  EXPECT_EQ(c.KeyFor("http://api.openai.com/v1"), "");
  EXPECT_EQ(c.KeyFor("http://box/v2"), "");
}

// Sixteen keys are the limit. WithSlots supplies k1 and the loop k2 to k16, so the next insert has
// to drop one, while k1 and k2 are held by the chat and vision slots.
TEST(AIConfigKeyTest, UpsertKeyAtTheCapKeepsNamedKeys) {
  AIConfig c = WithSlots("http://h1/v1", "sk-1", "m");
  for (int i = 2; i <= 16; ++i) {
    c.Keys.push_back(AIKey{"k" + std::to_string(i), "http://h" + std::to_string(i) + "/v1", "sk"});
  }
  c.Slots->Vision = AISlot{"own", "", "http://h2/v1", "k2", "v", {}};
  // Full: the new key pushes out the oldest key no slot names (k3).
  EXPECT_EQ(c.UpsertKey("", "http://new/v1", "sk-new"), "k17");
  ASSERT_EQ(c.Keys.size(), 16u);
  // k3 is gone and the rest moved up by one place.
  EXPECT_EQ(c.Keys[0].ID, "k1");
  EXPECT_EQ(c.Keys[1].ID, "k2");
  EXPECT_EQ(c.Keys[2].ID, "k4");
  // Both slots still find their keys, which is why a named key must not be dropped.
  EXPECT_TRUE(c.Bind("chat").Usable);
  EXPECT_TRUE(c.Bind("vision").Usable);
  // A dropped key's id is not handed out again.
  EXPECT_EQ(c.UpsertKey("", "http://newer/v1", "sk-newer"), "k18");
  for (const AIKey& k : c.Keys) EXPECT_NE(k.ID, "k3");

  // By id at the same address; another address's id is not used.
  EXPECT_EQ(c.UpsertKey("k1", " http://h1/v1/ ", "sk-1b"), "k1");
  EXPECT_EQ(c.Keys[0].Key, "sk-1b");
  // The address is stored trimmed of blanks but keeps its trailing slash.
  EXPECT_EQ(c.Keys[0].Base, "http://h1/v1/");
  EXPECT_EQ(c.UpsertKey("k1", "http://H2/v1", "sk-2b"), "k2");
  // The id k1 belongs to h1, so the address decides: H2 matches h2, k2 is updated and k1 keeps its
  // secret.
  EXPECT_EQ(c.Keys[0].Key, "sk-1b");
  EXPECT_EQ(c.Keys[1].Key, "sk-2b");
  // A blank secret yields a blank id.
  EXPECT_EQ(c.UpsertKey("k1", "http://h9/v1", ""), "");
}

// Moves the key's address while the slot stays put. Another host, another path of the same host
// and another scheme each leave the binding without a key.
TEST(AIConfigKeyTest, SlotRefusesAKeyOfAnotherDomain) {
  AIConfig c = WithSlots(b::kOpenAI, "sk-1", "gpt-4o");
  c.Keys[0].Base = b::kDeepSeek;
  EXPECT_EQ(c.Bind("chat").Key, "");
  EXPECT_FALSE(c.Bind("chat").Usable);
  c.Keys[0].Base = "https://api.openai.com/other";
  EXPECT_EQ(c.Bind("chat").Key, "");
  c.Keys[0].Base = "http://api.openai.com/v1";
  EXPECT_EQ(c.Bind("chat").Key, "");
  c.Keys[0].Base = "https://API.openai.com:443";  // the whole host, over https
  // Port 443 is the https default and the empty path covers /v1, so this key serves the slot.
  EXPECT_EQ(c.Bind("chat").Key, "sk-1");
  // Asks about the id alone, not about whether a slot may use the key.
  EXPECT_TRUE(c.HasStoredKey("k1"));
  EXPECT_FALSE(c.HasStoredKey("k9"));
}

// Up to 23 characters nothing shows. The last sample has 25, and its first four and last four
// characters remain.
TEST(AIConfigKeyTest, MaskKey) {
  EXPECT_EQ(MaskKey(""), "");
  EXPECT_EQ(MaskKey("sk-123456"), "****");
  EXPECT_EQ(MaskKey(std::string(23, 'a')), "****");
  EXPECT_EQ(MaskKey("sk-abcdefghijklmnopq-wxyz"), "sk-a****wxyz");
}

// The chat slot has no model here, so no slot puts an embedding or rerank name back into the
// picker.
TEST(AIConfigModelsTest, PlatformLists) {
  AIConfig c = WithSlots(b::kDashScope, "sk-1", "");
  using L = std::vector<std::string>;
  EXPECT_EQ(c.PlatformModelList(b::kDashScope),
            (L{"qwen3.7-plus", "qwen3.7-max", "text-embedding-v4", "gte-rerank-v2"}));
  EXPECT_EQ(c.ChatPickableModels(b::kDashScope), (L{"qwen3.7-plus", "qwen3.7-max"}));

  // Blanks around a name, the repeated "mine" and the empty name must all disappear before
  // storing.
  c.SetPlatformModelList(b::kDashScope, {" qwen3.7-max ", "mine", "mine", ""});
  ASSERT_EQ(c.PlatformModels.size(), 1u);
  EXPECT_EQ(c.PlatformModels[0].Domain, "preset:dashscope");
  EXPECT_EQ(c.PlatformModels[0].Models, (L{"mine"}));
  EXPECT_EQ(c.PlatformModels[0].Hidden, (L{"qwen3.7-plus", "text-embedding-v4", "gte-rerank-v2"}));
  EXPECT_EQ(c.PlatformModelList(b::kDashScope), (L{"qwen3.7-max", "mine"}));
  // Another path of the same host shares the set; adding a hidden name shows it again.
  c.AddPlatformModels("https://dashscope.aliyuncs.com/api/v1", {"qwen3.7-plus", " ", "Mine"});
  // qwen3.7-plus returns to its preset place at the front, not to the end. "Mine" is new because
  // names are case-sensitive.
  EXPECT_EQ(c.PlatformModelList(b::kDashScope), (L{"qwen3.7-plus", "qwen3.7-max", "mine", "Mine"}));
  EXPECT_EQ(c.PlatformModels.size(), 1u);
  c.AddPlatformModels(b::kOpenAI, {"o-own"});
  // A different domain gets its own set.
  EXPECT_EQ(c.PlatformModels.size(), 2u);
}

// The two names are left out for different reasons: nomic-embed because the embed slot uses it on
// this platform, text-embedding-v4 because a preset names it.
TEST(AIConfigModelsTest, ChatPickerLeavesOutEmbeddingAndRerankNames) {
  const std::string custom = "http://box:11434/v1";
  AIConfig c = WithSlots(custom, "sk-1", "llama");
  c.Slots->Embed.Model = "nomic-embed";
  c.SetPlatformModelList(custom, {"llama", "nomic-embed", "text-embedding-v4"});
  using L = std::vector<std::string>;
  EXPECT_EQ(c.PlatformModelList(custom), (L{"llama", "nomic-embed", "text-embedding-v4"}));
  EXPECT_EQ(c.ChatPickableModels(custom), (L{"llama"}));

  // The chat slot uses a preset's embedding model, which keeps it pickable; it comes last because
  // built-ins list chat names first.
  AIConfig openai = WithSlots(b::kOpenAI, "sk-1", "text-embedding-3-small");
  EXPECT_EQ(openai.ChatPickableModels(b::kOpenAI), (L{"gpt-4o", "gpt-4o-mini", "text-embedding-3-small"}));
}

TEST(AIConfigModelsTest, SeedAndSync) {
  // The first normalisation records the names the chat slot uses.
  AIConfig legacy = Flat(b::kOpenAI, "sk-1", "gpt-own");
  legacy.ExtraModels = {"gpt-4o", "extra"};
  AIConfig n = NormalizeAIConfig(legacy);
  ASSERT_EQ(n.PlatformModels.size(), 1u);
  // gpt-4o is built in and so is not stored. Extras are added before the slot's model, which puts
  // "extra" ahead of "gpt-own".
  EXPECT_EQ(n.PlatformModels[0].Models, (std::vector<std::string>{"extra", "gpt-own"}));
  // Normalising works on a copy; the input stays unseeded.
  EXPECT_TRUE(legacy.PlatformModels.empty());

  // Vision has no endpoint of its own here, so the sync has to empty its list.
  n.Slots->Vision.ExtraModels = {"x"};
  SyncSlotExtraModels(n);
  EXPECT_TRUE(n.Slots->Vision.ExtraModels.empty());
  // The slot's own model, gpt-own, is left out of its extras.
  EXPECT_EQ(n.Slots->Chat.ExtraModels, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini", "extra"}));
}

}  // namespace
}  // namespace qel
