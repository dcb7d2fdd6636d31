#include "models/uiconfig_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qel {
namespace uiconfig_fields_test {

using namespace uiconfig_fields;

// The number of members of an aggregate: the most initialisers it takes.
struct AnyValue {
  template <typename T>
  operator T() const;
};
template <typename T, typename... A>
constexpr size_t MemberCount() {
  if constexpr (requires { T{A{}..., AnyValue{}}; }) {
    return MemberCount<T, A..., AnyValue>();
  } else {
    return sizeof...(A);
  }
}
template <typename S>
constexpr bool TableCoversEveryMember() {
  return MemberCount<S>() == std::size(Table<S>::kFields);
}

// A field added to a struct without a line in its table fails here.
static_assert(MemberCount<UIConfig>() == std::size(kSections));
static_assert(TableCoversEveryMember<GraphPrefs>() && TableCoversEveryMember<AppearancePrefs>() &&
              TableCoversEveryMember<PanePrefs>() && TableCoversEveryMember<ViewPrefs>() &&
              TableCoversEveryMember<DesktopPrefs>() && TableCoversEveryMember<LastView>() &&
              TableCoversEveryMember<ChatState>() && TableCoversEveryMember<SidebarState>() &&
              TableCoversEveryMember<StickyState>() && TableCoversEveryMember<AssetLibState>() &&
              TableCoversEveryMember<WhiteboardState>() && TableCoversEveryMember<WindowPrefs>() &&
              TableCoversEveryMember<DocViewPrefs>());

// A value other than the empty one for every type of field. `false` for
// the optional boolean: present, so written, though false.
void Fill(std::string& v, std::string_view key) { v = "v-" + std::string(key); }
void Fill(int64_t& v, std::string_view) { v = -7; }
void Fill(double& v, std::string_view) { v = 1.5; }
void Fill(bool& v, std::string_view) { v = true; }
void Fill(std::optional<bool>& v, std::string_view) { v = false; }
void Fill(std::vector<std::string>& v, std::string_view key) { v = {"a-" + std::string(key), "on"}; }
void Fill(std::vector<int64_t>& v, std::string_view) { v = {3, 1}; }
void Fill(std::map<std::string, std::string>& v, std::string_view) { v = {{"bold", "Ctrl+B"}}; }

// Calls f(section key, field key, value) for every field of the record
// through the tables: the fields of each section, those of a document
// entry (of "d.md"), and the sections that are one value (key "").
template <typename F>
void ForEachLeaf(UIConfig& c, F&& f) {
  ForEachSection(
      [&](const Section& section, auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (requires { Table<V>::kFields; }) {
          ForEachField<V>([&](const FieldInfo& info, auto& field) { f(section.key, info.key, field); }, v);
        } else if constexpr (std::is_same_v<V, std::map<std::string, DocViewPrefs>>) {
          DocViewPrefs entry;
          ForEachField<DocViewPrefs>([&](const FieldInfo& info, auto& field) { f(section.key, info.key, field); },
                                     entry);
          if (entry != DocViewPrefs{}) v["d.md"] = entry;
        } else {
          f(section.key, std::string_view(), v);
        }
      },
      c);
}

struct Leaf {
  std::string section, key;
};
std::vector<Leaf> Leaves() {
  std::vector<Leaf> out;
  UIConfig c;
  ForEachLeaf(c, [&](std::string_view s, std::string_view k, auto&) {
    out.push_back({std::string(s), std::string(k)});
  });
  return out;
}

UIConfig Decode(const std::string& text) {
  Result<UIConfig> cfg = DecodeUIConfigYAML(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message() << "\n" << text;
  return cfg.ok() ? *cfg : UIConfig{};
}

// Each field alone: it changes the file and the reply, is written under
// its key, reads back to the same record and writes the same bytes again.
TEST(UIConfigFieldsTest, EveryFieldOfTheTablesRoundTripsOnItsOwn) {
  const std::string default_yaml = EncodeUIConfigYAML(DefaultUIConfig());
  const std::string default_json = UIConfigToJSON(DefaultUIConfig());
  const std::vector<Leaf> leaves = Leaves();
  for (size_t i = 0; i < leaves.size(); ++i) {
    const Leaf& leaf = leaves[i];
    SCOPED_TRACE(leaf.section + "." + leaf.key);
    UIConfig c = DefaultUIConfig();
    size_t at = 0;
    ForEachLeaf(c, [&](std::string_view, std::string_view key, auto& v) {
      if (at++ == i) Fill(v, key);
    });
    const std::string yaml = EncodeUIConfigYAML(c);
    EXPECT_NE(yaml, default_yaml);
    const std::string key = leaf.key.empty() ? leaf.section : leaf.key;
    EXPECT_NE(yaml.find(uiconfig_internal::YAMLString(key) + ":"), std::string::npos) << yaml;
    const UIConfig back = Decode(yaml);
    EXPECT_EQ(back, c) << yaml;
    EXPECT_EQ(EncodeUIConfigYAML(back), yaml);
    EXPECT_NE(UIConfigToJSON(c), default_json);
  }
}

// Everything set at once: every key of every table is in the file and in
// the reply, and the file reads back whole.
TEST(UIConfigFieldsTest, AFullRecordWritesEveryKey) {
  UIConfig full;
  ForEachLeaf(full, [](std::string_view, std::string_view key, auto& v) { Fill(v, key); });
  const std::string yaml = EncodeUIConfigYAML(full);
  const nlohmann::json reply = nlohmann::json::parse(UIConfigToJSON(full));
  EXPECT_EQ(Decode(yaml), full);
  EXPECT_EQ(reply.size(), std::size(kSections));
  for (const Leaf& leaf : Leaves()) {
    SCOPED_TRACE(leaf.section + "." + leaf.key);
    const size_t at = yaml.starts_with(leaf.section + ":") ? 0 : yaml.find("\n" + leaf.section + ":");
    ASSERT_NE(at, std::string::npos) << yaml;
    ASSERT_TRUE(reply.contains(leaf.section));
    if (leaf.key.empty()) continue;
    const nlohmann::json& section = leaf.section == "doc_view" ? reply[leaf.section]["d.md"] : reply[leaf.section];
    EXPECT_TRUE(section.contains(leaf.key)) << section;
    EXPECT_NE(yaml.find(uiconfig_internal::YAMLString(leaf.key) + ":", at), std::string::npos);
  }
}

}  // namespace uiconfig_fields_test
}  // namespace qel
