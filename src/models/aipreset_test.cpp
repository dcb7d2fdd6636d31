/*
 * Pins the preset table and the base-URL helpers against fixed inputs. The URL cases are rows of a
 * table run through one loop, with the base or the pair streamed into the failure message so that
 * a failing row can be told apart. The cases follow the way the helpers build on each other: a
 * base gives a host, the host gives a preset, and the preset gives the credential domain.
 * KeyServes is held to a narrower rule than that domain, since scheme, port and path count there
 * too.
 */
#include "models/aipreset.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(AIPresetTest, EachBaseFindsItsOwnPreset) {
  namespace b = preset_base;
  const std::pair<std::string_view, std::string_view> table[] = {
      {b::kDashScope, "dashscope"}, {b::kDashScopeIntl, "dashscope-intl"},
      {b::kZhipu, "zhipu"},         {b::kOpenAI, "openai"},
      {b::kGemini, "gemini"},       {b::kVolcengine, "volcengine"},
      {b::kDeepSeek, "deepseek"},   {b::kDashScopeRerank, "dashscope"},
  };
  for (const auto& [base, id] : table) {
    const ProviderPreset* p = PresetByBase(base);
    ASSERT_NE(p, nullptr) << base;
    EXPECT_EQ(p->ID, id) << base;
    // The rerank address lies on the DashScope host but is not the Base of that preset, so it is
    // checked only through the lookup by host.
    if (base != b::kDashScopeRerank) {
      EXPECT_EQ(p->Base, base);
    }
    EXPECT_EQ(CredentialDomain(base), "preset:" + std::string(id));
  }
  ASSERT_EQ(ProviderPresets().size(), 8u);
  EXPECT_EQ(ProviderPresets().back().ID, "custom");
  // Without a match host "custom" can never come out of PresetByBase, so an unknown host gives
  // null and not this preset.
  EXPECT_TRUE(ProviderPresets().back().MatchHosts.empty());
  EXPECT_TRUE(PresetByID("dashscope")->Caps.Rerank);
  EXPECT_FALSE(PresetByID("dashscope-intl")->Caps.Rerank);
}

TEST(AIPresetTest, HostsOfBases) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"  HTTPS://API.OpenAI.com:443/v1  ", "api.openai.com"},
      {"api.openai.com/v1", "api.openai.com"},
      {"api.openai.com:8443/v1", "api.openai.com"},
      {"//api.openai.com/v1?x#y", "api.openai.com"},
      {"https://user:pw@api.openai.com/v1", "api.openai.com"},
      {"user@api.openai.com/v1", "api.openai.com"},
      {"http://[::1]:11434/v1", "::1"},
      {"localhost:11434/v1", "localhost"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [base, host] : table) EXPECT_EQ(hostOfBase(base), host) << base;
  EXPECT_EQ(PresetByBase("user@api.openai.com/v1")->ID, "openai");
  EXPECT_EQ(PresetByBase(""), nullptr);
  EXPECT_EQ(PresetByBase("http://localhost:11434/v1"), nullptr);
}

TEST(AIPresetTest, NormalizeAndCredentialDomain) {
  EXPECT_EQ(NormalizeBase("  HTTP://Host.Example/V1// "), "http://host.example/v1");
  EXPECT_EQ(NormalizeBase("  "), "");
  // Path, port, letter case and a missing scheme do not split the domain of a preset, because the
  // host alone picks it.
  for (std::string_view base : {"https://api.openai.com/v1", "HTTPS://API.OPENAI.COM:443/other", "api.openai.com"}) {
    EXPECT_EQ(CredentialDomain(base), "preset:openai") << base;
  }
  EXPECT_EQ(CredentialDomain(""), "");
  // No preset lists this host, so the domain is the normalised base, with port and path kept:
  // another port on the same box is another domain.
  EXPECT_EQ(CredentialDomain("http://Box.local:8080/v1/"), "http://box.local:8080/v1");
  EXPECT_NE(CredentialDomain(preset_base::kDashScope), CredentialDomain(preset_base::kDashScopeIntl));
}

TEST(AIPresetTest, AKeyServesOnlyTheAddressItWasSavedFor) {
  struct Case {
    std::string_view saved, target;
    bool serves;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1", true},
      {"https://api.openai.com/v1", " HTTPS://API.OpenAI.com:443/v1/ ", true},
      {"https://api.openai.com/v1/", "https://api.openai.com/v1/chat", true},
      {"https://api.openai.com", "https://api.openai.com/v1", true},
      {"https://api.openai.com/v1", "http://api.openai.com/v1", false},        // scheme
      {"https://api.openai.com/v1", "https://api.openai.com:8443/v1", false},  // port
      {"https://api.openai.com/v1", "https://api.openai.com.evil/v1", false},  // host
      {"https://api.openai.com/v1", "https://api.openai.com/V1", false},       // path case
      {"https://api.openai.com/v1", "https://api.openai.com/v10", false},      // not below it
      {"https://api.openai.com/v1", "https://api.openai.com", false},          // above it
      {"https://api.openai.com/v1", "https://api.openai.com/other", false},
      {"http://127.0.0.1:18399/v1", "http://127.0.0.1:18399/v1", true},
      {"http://127.0.0.1:18399/v1", "http://localhost:18399/v1", false},
      {"127.0.0.1:18399/v1", "http://127.0.0.1:18399/v1", true},  // no scheme: http
      {"127.0.0.1:18399/v1", "https://127.0.0.1:18399/v1", false},
      {"", "", false},
      {"https://api.openai.com/v1", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyServes(c.saved, c.target), c.serves) << c.saved << " -> " << c.target;
  }
  EXPECT_TRUE(SameKeyScope("https://api.openai.com/v1/", "HTTPS://api.openai.com/v1"));
  // The scope has to match in both directions: a key saved for the bare host serves "/v1", but one
  // saved for "/v1" does not serve the bare host.
  EXPECT_FALSE(SameKeyScope("https://api.openai.com", "https://api.openai.com/v1"));
}

TEST(AIPresetTest, PresetMethods) {
  const ProviderPreset& deepseek = *PresetByID("deepseek");
  EXPECT_TRUE(deepseek.ServesVision("deepseek-v4-flash"));
  EXPECT_FALSE(deepseek.ServesVision("deepseek-v4-pro"));
  EXPECT_EQ(deepseek.CanonicalModel("deepseek-v4-pro"), "deepseek-v4-pro");
  EXPECT_EQ(PresetByID("openai")->DefaultModelFor("search"), "gpt-5-search-api");
  EXPECT_EQ(PresetByID("dashscope")->DefaultModelFor("search"), "qwen3.7-plus");
  EXPECT_EQ(PresetByID("custom")->DefaultModelFor("search"), "");
  EXPECT_EQ(PresetByID("dashscope")->DefaultModelFor("rerank"), "gte-rerank-v2");
  EXPECT_EQ(PresetByID("dashscope")->DefaultModelFor("other"), "");
  // nlohmann::json keeps object members sorted by key, so the expected text is in alphabetical
  // order whatever order the table was written in.
  EXPECT_EQ(
      PresetByID("zhipu")->Search.BodyPatch.dump(),
      R"({"tools":[{"type":"web_search","web_search":{"enable":true,"search_engine":"search_pro","search_result":true}}]})");
  EXPECT_EQ(PresetByID("openai")->Search.BodyPatch.dump(), R"({"web_search_options":{}})");
  EXPECT_TRUE(PresetByID("gemini")->Search.BodyPatch.is_null());
}

}  // namespace
}  // namespace qel
