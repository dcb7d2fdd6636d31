/*
 * Checks the limits, merge rules and error cases of the preference updates with gtest. The earlier
 * tests hand plain structs to one normaliser at a time and compare results; the later ones send
 * JSON text through ParseUIConfigUpdate and on to ApplyGlobalUpdate or ApplyVaultUpdate. Paths go
 * through kRule, a small rule defined here, so no vault has to be open. The golden test at the end
 * cuts one fixture text into cases, runs their inputs through decode, apply and encode again, and
 * compares the rebuilt text with the fixture byte for byte.
 */
#include "service/vault/uiconfig_normalize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace qel {
namespace {

// A stand-in for the vault path rule: refuses absolute paths and "..",
// turns "\" into "/" and drops a trailing "/".
Result<std::string> FakeRelPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Tested after the slashes are converted, so a leading backslash counts as absolute too, and
  // before the trailing ones are dropped, so "/" is refused and no accepted path ends up empty.
  // The search for ".." looks anywhere in the text, so "a..b.md" is refused as well.
  if (s.empty() || s[0] == '/' || s.find("..") != std::string::npos) return Error::New("Illegal path: " + s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
const RelPathRule kRule = FakeRelPath;

// Used with ASCII characters, so the count is both bytes and characters; telling those two limits
// apart takes the multi-byte text in the sticky test.
std::string Repeat(char c, size_t n) { return std::string(n, c); }
// A valid JSON text of exactly n bytes (n >= 2).
std::string JSONOfSize(size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

TEST(UIConfigNormalizeTest, AppearanceIsReplacedValueByValue) {
  // A theme outside the set and the font "wenkai": empty theme, the font
  // kept, and everything the request left out cleared.
  EXPECT_EQ(NormalizeAppearance({"solarized", "wenkai", 0, "", false, ""}),
            (AppearancePrefs{"", "wenkai", 0, "", false, ""}));
  EXPECT_EQ(NormalizeAppearance({"waterleaf", "kuaile", 1.25, "on", true, "off"}),
            (AppearancePrefs{"waterleaf", "kuaile", 1.25, "on", true, "off"}));
  // Matching is case-sensitive for the theme, the font and the flags, and 0.84 lies just below the
  // lowest font scale, so nothing of this request survives.
  EXPECT_EQ(NormalizeAppearance({"Dark", "Auto", 0.84, "ON", false, "yes"}), AppearancePrefs{});
  EXPECT_EQ(NormalizeAppearance({"", "", 0.85, "", false, ""}).FontScale, 0.85);
  // A scale outside 0.85..1.25 becomes 0 instead of the nearest bound, unlike the pane sizes,
  // which are clamped.
  EXPECT_EQ(NormalizeAppearance({"", "", 1.2500001, "", false, ""}).FontScale, 0);
}

TEST(UIConfigNormalizeTest, PanesAreClampedAndNonPositiveValuesKeepTheStoredOnes) {
  // Each stored size lies strictly inside its range, so a kept value cannot be mistaken for one
  // clamped to a bound.
  const PanePrefs stored{300, 500, 200, 300, 50, 100};
  struct Case {
    PanePrefs req;
    PanePrefs want;
  };
  // In the first row 100 rises to the lower bound 180 and 95 falls to the upper bound 80, while
  // the zeros keep 500, 200, 300 and 100. The sign decides first: 1 and 0.5 are positive, so they
  // are clamped up to the lower bounds, where 0 or -1 would keep the stored size.
  const Case cases[] = {
      {{100, 0, 0, 0, 95, 0}, {180, 500, 200, 300, 80, 100}},  // the example
      {{0, 0, 0, 0, 0, 0}, stored},
      {{-5, -1, -1, -1, -3, -1}, stored},
      {{180, 370, 160, 240, 20, 72}, {180, 370, 160, 240, 20, 72}},  // lower bounds
      {{560, 760, 520, 560, 80, 2000}, {560, 760, 520, 560, 80, 2000}},
      {{561, 761, 521, 561, 80.5, 2001}, {560, 760, 520, 560, 80, 2000}},
      {{1, 1, 1, 1, 0.5, 1}, {180, 370, 160, 240, 20, 72}},
      {{400, 0, 0, 0, 33.3, 0}, {400, 500, 200, 300, 33.3, 100}},
  };
  for (const auto& tc : cases) EXPECT_EQ(NormalizePanes(stored, tc.req), tc.want);
}

TEST(UIConfigNormalizeTest, ViewsAreMergedFieldByField) {
  ViewPrefs stored;
  stored.WBSections = "[1]";
  stored.WBToolbar = "on";
  stored.StickyLayout = "grid";
  stored.RecentEmoji = R"(["x"])";

  ViewPrefs req;
  req.WBSections = "[1,";             // not JSON: kept
  req.WBHeights = R"({"a":1})";       // replaces
  req.MMSections = JSONOfSize(4096);  // at the limit
  req.MMHeights = JSONOfSize(4097);   // too long
  req.WBToolbar = "maybe";            // not a flag: kept
  req.StickyLayout = "free";
  req.StickyArchiveOpen = "off";
  req.TextSearchTree = "On";
  req.VaultHint = "on";
  ViewPrefs got = NormalizeViews(stored, req);
  EXPECT_EQ(got.WBSections, "[1]");
  EXPECT_EQ(got.WBHeights, R"({"a":1})");
  EXPECT_EQ(got.MMSections, JSONOfSize(4096));
  // The text one byte over the limit is refused, and the stored value it falls back to is itself
  // empty.
  EXPECT_EQ(got.MMHeights, "");
  EXPECT_EQ(got.WBToolbar, "on");
  EXPECT_EQ(got.StickyLayout, "free");
  EXPECT_EQ(got.StickyArchiveOpen, "off");
  EXPECT_EQ(got.TextSearchTree, "");
  EXPECT_EQ(got.VaultHint, "on");
  EXPECT_EQ(got.RecentEmoji, R"(["x"])");  // empty in the request: kept

  ViewPrefs layout;
  layout.StickyLayout = "list";
  // "list" is not an accepted sticky layout, so the stored "grid" stays.
  EXPECT_EQ(NormalizeViews(stored, layout).StickyLayout, "grid");
  // Every JSON-text field takes valid JSON, every flag field "on"/"off".
  ViewPrefs all{"[]", "[]", "[]", "[]", "[]", "[]", "off", "grid", "on", "{}", "off", "on", "[]", "[]", "[]", "off"};
  // Merging into an empty record makes a refused value visible: it would stay empty and break the
  // equality.
  EXPECT_EQ(NormalizeViews(ViewPrefs{}, all), all);
  ViewPrefs swapped{"on", "on", "on", "on", "on", "on", "[]", "on", "[]", "on", "[]", "[]", "on", "on", "on", "{}"};
  // Every field got a value of the wrong kind: "on" is not valid JSON, and "[]" or "{}" is not a
  // flag.
  EXPECT_EQ(NormalizeViews(ViewPrefs{}, swapped), ViewPrefs{});
}

TEST(UIConfigNormalizeTest, KeymapIsTrimmedBoundedAndCapped) {
  // Lengths are tested on both sides of the limit: 64 bytes pass for name and binding, 65 in
  // either drops the entry. The binding of "empty" holds only spaces, so trimming leaves nothing
  // and the entry goes.
  std::map<std::string, std::string> req = {
      {"  save ", " Ctrl+S\t"},    {"empty", "   "},          {"", "Ctrl+X"}, {Repeat('n', 64), Repeat('k', 64)},
      {Repeat('n', 65), "Ctrl+L"}, {"long", Repeat('k', 65)},
  };
  EXPECT_EQ(NormalizeKeymap(req),
            (std::map<std::string, std::string>{{"save", "Ctrl+S"}, {Repeat('n', 64), Repeat('k', 64)}}));

  std::map<std::string, std::string> many;
  // Starting at 1000 gives every name four digits, so the map's name order is also the numeric
  // order.
  for (int i = 0; i < 250; ++i) many["action" + std::to_string(1000 + i)] = "Ctrl+" + std::to_string(i);
  auto kept = NormalizeKeymap(many);
  EXPECT_EQ(kept.size(), 200u);
  // at() throws for a name that was not requested, so this also catches invented or altered names.
  for (const auto& [name, keys] : kept) EXPECT_EQ(many.at(name), keys);
  EXPECT_TRUE(NormalizeKeymap({{" ", " "}}).empty());
}

TEST(UIConfigNormalizeTest, GraphIsReplacedWithEveryValueChecked) {
  struct Case {
    GraphPrefs req;
    GraphPrefs want;
  };
  // The texts after days are semantic, merge, gravity and charge. "5e-1" reads as 0.5 and "-1e3"
  // as -1000, both in range, so they come back as written. "off" is a word of merge alone: in the
  // semantic place it turns into "auto", as does "OFF" in the merge place. A charge of "0.5" is
  // above the upper bound 0 and becomes "auto" too.
  const Case cases[] = {
      // The example: days 3, semantic 0.95, merge "off", max_nodes 5000.
      {{3, "0.95", "off", "", "", 5000, {}}, {0, "auto", "off", "auto", "auto", 0, {}}},
      // Bounds are inclusive; kept numbers keep their spelling (trimmed).
      {{7, "0.3", "0.8", "0", "-2000", 10, {}}, {7, "0.3", "0.8", "0", "-2000", 10, {}}},
      {{365, " 0.90 ", "0.98", "1.0", "0", 2000, {}}, {365, "0.90", "0.98", "1.0", "0", 2000, {}}},
      {{366, "0.29", "0.79", "1.01", "0.5", 2001, {}}, {0, "auto", "auto", "auto", "auto", 0, {}}},
      {{6, "0.91", "0.981", "-0.1", "-2001", 9, {}}, {0, "auto", "auto", "auto", "auto", 0, {}}},
      {{-7, "auto", " auto ", " auto", "auto", -10, {}}, {0, "auto", "auto", "auto", "auto", 0, {}}},
      {{0, "5e-1", "+0.9", ".5", "-1e3", 500, {}}, {0, "5e-1", "+0.9", ".5", "-1e3", 500, {}}},
      {{0, "off", "OFF", "nan", "-inf", 0, {}}, {0, "auto", "auto", "auto", "auto", 0, {}}},
      {{0, "0.5x", "0x0.9p0", "+-0.5", "1,5", 0, {}}, {0, "auto", "auto", "auto", "auto", 0, {}}},
      // Hidden kinds: trimmed, known ones only, once each, in the set's order.
      {{0, "", "", "", "", 0, {"co", " ref ", "sem", "co", "bogus", "REF", "cotag"}},
       {0, "auto", "auto", "auto", "auto", 0, {"ref", "cotag", "sem", "co"}}},
  };
  for (const auto& tc : cases) {
    // Names the row in a failure message by its semantic and merge texts.
    SCOPED_TRACE(tc.req.Semantic + " / " + tc.req.Merge);
    EXPECT_EQ(NormalizeGraphPrefs(tc.req), tc.want);
  }
}

TEST(UIConfigNormalizeTest, PathsPassThePathRule) {
  EXPECT_EQ(NormalizeLastView({"personal\\post\\a.md", "/etc/passwd"}, kRule), (LastView{"personal/post/a.md", ""}));
  EXPECT_EQ(NormalizeLastView({"../x.md", ""}, kRule), LastView{});
  // Without a rule every path is refused.
  EXPECT_EQ(NormalizeLastView({"a.md", "b.md"}, RelPathRule()), LastView{});

  // A refused document path and a negative conversation id are cleared one by one; the flags and
  // the trimmed model of the same request still go through.
  ChatState chat = NormalizeChatState({true, -4, "../secret.md", "  gpt-4o  ", true}, kRule);
  EXPECT_EQ(chat, (ChatState{true, 0, "", "gpt-4o", true}));
  EXPECT_EQ(NormalizeChatState({false, 77, "personal/post/a.md/", "auto", std::nullopt}, kRule),
            (ChatState{false, 77, "personal/post/a.md", "", std::nullopt}));
  EXPECT_EQ(NormalizeChatState({false, 0, "", Repeat('m', 100), false}, kRule).Model, Repeat('m', 100));
  EXPECT_EQ(NormalizeChatState({false, 0, "", Repeat('m', 101), false}, kRule).Model, "");
  // The model is trimmed before it is compared with "auto"; the other order would store the padded
  // word as a model name.
  EXPECT_EQ(NormalizeChatState({false, 0, "", " auto ", false}, kRule).Model, "");
}

TEST(UIConfigNormalizeTest, SidebarIsReplacedWithCheckedValues) {
  SidebarState req{
      {"a", "/abs", "", "b\\c", "../up", "a"}, "mindmap", "on", R"(["x"])", "{", JSONOfSize(4097), JSONOfSize(4096)};
  // Six paths leave three: "/abs", "../up" and the empty one are dropped, and "b\c" is rewritten.
  // The second "a" stays, because this list is not freed of repeats. Of the last two texts, 4097
  // bytes is cleared and 4096 is kept.
  EXPECT_EQ(NormalizeSidebar(req, kRule),
            (SidebarState{{"a", "b/c", "a"}, "mindmap", "on", R"(["x"])", "", "", JSONOfSize(4096)}));
  EXPECT_EQ(NormalizeSidebar({{}, "files", "yes", "", "", "", ""}, kRule), SidebarState{});

  SidebarState many;
  // Only odd numbers give a good path, 1050 of the 2100. The cap counts accepted paths: if it
  // counted the inputs read, it would stop after 2000 of them with 1000 kept.
  for (int i = 0; i < 2100; ++i) many.Expanded.push_back(i % 2 ? "d" + std::to_string(i) : "/bad");
  auto got = NormalizeSidebar(many, kRule).Expanded;
  EXPECT_EQ(got.size(), 1050u);  // every accepted path while under the cap
  // All of these are accepted and repeats are kept, so only the cap brings 2100 down to 2000.
  many.Expanded.assign(2100, "d");
  EXPECT_EQ(NormalizeSidebar(many, kRule).Expanded.size(), 2000u);
}

TEST(UIConfigNormalizeTest, LayoutMustBeJSONWithinTheLimit) {
  EXPECT_EQ(NormalizeLayout(R"({"dock":[1]})"), R"({"dock":[1]})");
  // The limit counts the two quotes as well: 204798 letters and 2 quotes are exactly 204800 bytes,
  // and one more letter clears the layout.
  EXPECT_EQ(NormalizeLayout(JSONOfSize(204800)), JSONOfSize(204800));
  EXPECT_EQ(NormalizeLayout(JSONOfSize(204801)), "");
  EXPECT_EQ(NormalizeLayout("{dock}"), "");
  EXPECT_EQ(NormalizeLayout(""), "");
}

TEST(UIConfigNormalizeTest, StickyIsMergedAndListNamesAreNormalised) {
  const StickyState stored{"on", {"A", "B"}, {"B", "A"}, "A"};
  // An empty list empties the stored one; an empty active keeps the stored.
  StickyUpdate empty_lists;
  // A present but empty list is a request to empty the stored one. ListOrder is left absent here,
  // so the stored order has to survive.
  empty_lists.Lists = std::vector<std::string>{};
  EXPECT_EQ(NormalizeSticky(stored, empty_lists), (StickyState{"on", {}, {"B", "A"}, "A"}));
  StickyUpdate blank_active;
  blank_active.Active = "   ";
  blank_active.Toolbar = "maybe";
  EXPECT_EQ(NormalizeSticky(stored, blank_active), stored);

  StickyUpdate up;
  up.Toolbar = "off";
  up.ListOrder = std::vector<std::string>{" C ", "A"};
  // Trimming has to come before the cut. Cutting first would spend two of the 80 characters on the
  // leading spaces and leave only 78 letters.
  up.Active = "  " + Repeat('z', 90) + " ";
  EXPECT_EQ(NormalizeSticky(stored, up), (StickyState{"off", {"A", "B"}, {"C", "A"}, Repeat('z', 80)}));

  // Trimmed, cut to 80 characters (not bytes), empty names and repeats
  // (also those that only repeat once cut) dropped, request order kept.
  const std::string han80 = [] {
    std::string s;
    // This character takes three bytes in UTF-8, so the text is 240 bytes long; a cut at 80 bytes
    // would end inside the 27th character.
    for (int i = 0; i < 80; ++i) s += "便";
    return s;
  }();
  // Seven names leave three: the two blank ones go, the fourth repeats the trimmed first, and both
  // 81-character names shrink to han80, which is kept once. Repeats therefore have to be looked
  // for after trimming and cutting.
  EXPECT_EQ(NormalizeStickyListOrder({" 工作 ", "", "  ", "工作", han80 + "签", han80 + "条", "Inbox"}),
            (std::vector<std::string>{"工作", han80, "Inbox"}));
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("list" + std::to_string(i));
  auto kept = NormalizeStickyListOrder(many);
  // Has to stop the test on failure, since front() and back() are undefined on an empty vector.
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "list0");
  EXPECT_EQ(kept.back(), "list199");
}

TEST(UIConfigNormalizeTest, AssetLibrariesChangeOnlyThePresentMembers) {
  const AssetLibState stored{"old.json", {"f1"}};
  EXPECT_EQ(NormalizeAssetLib(stored, AssetLibUpdate{}, kRule), stored);

  AssetLibUpdate up;
  up.Last = "../escape.json";
  // A path that is present but refused clears the stored one; only an absent member keeps it.
  EXPECT_EQ(NormalizeAssetLib(stored, up, kRule), (AssetLibState{"", {"f1"}}));
  up.Last = "dir\\new.json";
  up.Expanded = std::vector<std::string>{"a/", "/b", "", "c"};
  // "a/" loses its slash, while "/b" and the empty text are dropped without failing the rest of
  // the list.
  EXPECT_EQ(NormalizeAssetLib(stored, up, kRule), (AssetLibState{"dir/new.json", {"a", "c"}}));
  up.Expanded = std::vector<std::string>(2500, "x");
  EXPECT_EQ(NormalizeAssetLib(stored, up, kRule).Expanded.size(), 2000u);

  const WhiteboardState wb{{"w.json", {"d"}}, R"({"open":1})", R"({"dock":1})"};
  AssetLibUpdate w;
  w.SidebarOpen = "{bad";
  // Broken JSON clears the stored text here, whereas NormalizeViews keeps the stored one for the
  // same mistake. ShapesDock is absent and so stays.
  EXPECT_EQ(NormalizeWhiteboard(wb, w, kRule), (WhiteboardState{{"w.json", {"d"}}, "", R"({"dock":1})"}));
  w.SidebarOpen = R"([true])";
  w.ShapesDock = JSONOfSize(4097);
  w.Expanded = std::vector<std::string>{};
  // An empty expanded list is present and empties the stored one, while the absent last member
  // keeps "w.json".
  EXPECT_EQ(NormalizeWhiteboard(wb, w, kRule), (WhiteboardState{{"w.json", {}}, "[true]", ""}));
}

TEST(UIConfigNormalizeTest, DocumentEntriesAreUpsertedOrRemoved) {
  DocViewMap docs;
  UpsertDocView(docs, {"a.md", true, false}, kRule);
  EXPECT_EQ(docs["a.md"], (DocViewPrefs{{}, {}, true, false, {}, {}}));

  // Folds: 0..199, once each, request order.
  UpsertDocFolds(docs, {"a.md", {3, 3, 250, -1, 5, 199, 200, 0}}, kRule);
  // Numbers out of range are dropped, not clamped: 250 and 200 vanish instead of turning into 199,
  // and the order is that of the request, not sorted.
  EXPECT_EQ(docs["a.md"].Folded, (std::vector<int64_t>{3, 5, 199, 0}));
  UpsertDocWraps(docs, {"a.md", {7, 7, -2, 1}}, kRule);
  EXPECT_EQ(docs["a.md"].Wrapped, (std::vector<int64_t>{7, 1}));
  UpsertDocStringFolds(docs, {"a.md", {"h1", "", "h1", Repeat('h', 4096), Repeat('h', 4097), "h2"}},
                       DocStringFolds::kHeading, kRule);
  EXPECT_EQ(docs["a.md"].HeadingFolded, (std::vector<std::string>{"h1", Repeat('h', 4096), "h2"}));
  EXPECT_TRUE(docs["a.md"].TocFolded.empty());
  std::vector<std::string> keys;
  for (int i = 0; i < 1200; ++i) keys.push_back("t" + std::to_string(i));
  UpsertDocStringFolds(docs, {"a.md", keys}, DocStringFolds::kToc, kRule);
  // The first 1000 of the 1200 texts are kept, in request order; the later ones are ignored.
  EXPECT_EQ(docs["a.md"].TocFolded, std::vector<std::string>(keys.begin(), keys.begin() + 1000));
  EXPECT_TRUE(docs["a.md"].Raw);  // other parts of the entry stay

  // Refused or empty paths do nothing.
  UpsertDocView(docs, {"../a.md", true, true}, kRule);
  UpsertDocView(docs, {"", true, true}, kRule);
  EXPECT_EQ(docs.size(), 1u);

  // Clearing the last part removes the entry; a cleaned path finds it.
  DocViewMap one;
  UpsertDocView(one, {"b.md", false, true}, kRule);
  UpsertDocView(one, {"b.md/", false, false}, kRule);
  EXPECT_TRUE(one.empty());
  UpsertDocFolds(one, {"c.md", {1}}, kRule);
  // 500 is out of range, so the new list is empty. It replaces the stored {1}, nothing else is
  // set, and the entry goes just as if an empty list had been sent.
  UpsertDocFolds(one, {"c.md", {500}}, kRule);
  EXPECT_TRUE(one.empty());

  // At 2000 entries a new path is not added; a stored one is still updated.
  DocViewMap full;
  // Wide is set because an entry with nothing set would not be stored by the update functions.
  for (int i = 0; i < 2000; ++i) full["d" + std::to_string(i) + ".md"].Wide = true;
  UpsertDocView(full, {"new.md", true, false}, kRule);
  EXPECT_EQ(full.count("new.md"), 0u);
  UpsertDocView(full, {"d7.md", true, true}, kRule);
  EXPECT_TRUE(full["d7.md"].Raw);
  // Clearing both flags of d8.md removes it and leaves 1999 entries, so the next new path fits and
  // brings the count back to 2000.
  UpsertDocView(full, {"d8.md", false, false}, kRule);
  UpsertDocView(full, {"new.md", true, false}, kRule);
  // at() throws when the entry is missing, whereas operator[] would create it and hide the failure
  // from the size check below.
  EXPECT_TRUE(full.at("new.md").Raw);  // room again after a removal
  EXPECT_EQ(full.size(), 2000u);
}

TEST(UIConfigNormalizeTest, BodiesBindStrictly) {
  // Numbers are judged by how they are written: 1.0 and 1e3 are whole but are floats in JSON, so
  // an integer member refuses them. 9223372036854775808 is one more than the largest int64_t. A
  // null body is refused, although a null member inside an object counts as absent.
  const char* bad[] = {
      "",
      "not json",
      "null",
      "[]",
      R"("text")",
      R"({"panes": {"sidebar": 1.5}})",
      R"({"panes": {"sidebar": 1.0}})",
      R"({"panes": {"sidebar": "200"}})",
      R"({"panes": {"sidebar": 9223372036854775808}})",
      R"({"panes": [1]})",
      R"({"appearance": "dark"})",
      R"({"appearance": {"theme": 1}})",
      R"({"appearance": {"locate_on_select": "true"}})",
      R"({"locale": 1})",
      R"({"keymap": {"a": 1}})",
      R"({"graph": {"semantic": 0.5}})",
      R"({"graph": {"hidden": "ref"}})",
      R"({"graph": {"hidden": [1]}})",
      R"({"chat": {"conversation_id": 1e3}})",
      R"({"chat": {"ctrl_enter_send": 0}})",
      R"({"layout": {}})",
      R"({"sticky": {"lists": "a"}})",
      R"({"whiteboard": {"sidebar_open": true}})",
      R"({"doc_folds": {"path": "a.md", "folded": [1.5]}})",
      R"({"doc_heading_folds": {"path": "a.md", "folded": [1]}})",
      R"({"doc_view": {"path": 1}})",
      R"({"sheet": {"expanded": [{}]}})",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    Result<UIConfigUpdate> up = ParseUIConfigUpdate(body);
    // error() is read next, which needs a failed result, so a body that is accepted ends the test
    // here.
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().id(), "api.error.invalid_request_3e64ed");
  }

  // Unknown members, `window`, nulls and the whiteboard-only members of the
  // other libraries are ignored.
  Result<UIConfigUpdate> none = ParseUIConfigUpdate(
      R"({"window": {"x": "left"}, "other": [1], "appearance": null, "locale": null,
          "mindmap": {"sidebar_open": 5}, "panes": {"sidebar": null}})");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->Appearance || none->Locale);
  ASSERT_TRUE(none->Panes && none->Mindmap);
  // The section itself is present, and its null member stays at 0, a size that NormalizePanes
  // takes as "keep the stored one".
  EXPECT_EQ(none->Panes->Sidebar, 0);
  // The number 5 would fail the body under `whiteboard`, where this member must be a text; here
  // the member is not read at all.
  EXPECT_FALSE(none->Mindmap->SidebarOpen);
}

TEST(UIConfigNormalizeTest, BodiesCarryWhatIsPresent) {
  Result<UIConfigUpdate> up = ParseUIConfigUpdate(R"({
      "appearance": {"theme": "nord", "font_scale": 1},
      "locale": "en-US",
      "keymap": {"save": "Ctrl+S", "x": null},
      "graph": {"days": 30, "hidden": ["sem", null]},
      "chat": {"conversation_id": 9007199254740993, "ctrl_enter_send": false},
      "sticky": {"lists": [], "list_order": null, "active": "A"},
      "whiteboard": {"last": "", "sidebar_open": "{}"},
      "sheet": {"expanded": ["a"]},
      "doc_view": {"path": "a.md", "raw": true},
      "doc_folds": {"path": "a.md", "folded": [1, null]},
      "doc_toc_folds": {"path": "a.md", "folded": ["t"]},
      "doc_wraps": {"path": "a.md", "wrapped": [2]}
  })");
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_TRUE(up->HasGlobalPart());
  EXPECT_TRUE(up->HasVaultPart());
  EXPECT_EQ(*up->Appearance, (AppearancePrefs{"nord", "", 1, "", false, ""}));
  EXPECT_EQ(up->Locale, std::optional<std::string>("en-US"));
  // A null binding decodes to an empty text, an entry that NormalizeKeymap drops later.
  EXPECT_EQ(*up->Keymap, (std::map<std::string, std::string>{{"save", "Ctrl+S"}, {"x", ""}}));
  EXPECT_EQ(up->Graph->Days, 30);
  EXPECT_EQ(up->Graph->Hidden, (std::vector<std::string>{"sem", ""}));
  // This is 2^53 + 1, which a double cannot hold. Decoding it by way of a floating-point number
  // would give 9007199254740992.
  EXPECT_EQ(up->Chat->ConversationID, 9007199254740993);
  // An explicit false has to stay distinct from an absent flag, which is nullopt.
  EXPECT_EQ(up->Chat->CtrlEnterSend, std::optional<bool>(false));
  ASSERT_TRUE(up->Sticky->Lists.has_value());
  EXPECT_TRUE(up->Sticky->Lists->empty());
  // A null list counts as absent, unlike the empty list above it, so a merge keeps the stored
  // order and empties the stored lists.
  EXPECT_FALSE(up->Sticky->ListOrder.has_value());
  EXPECT_EQ(up->Whiteboard->Last, std::optional<std::string>(""));
  EXPECT_FALSE(up->Whiteboard->Expanded.has_value());
  EXPECT_EQ(up->Whiteboard->SidebarOpen, std::optional<std::string>("{}"));
  EXPECT_FALSE(up->Whiteboard->ShapesDock.has_value());
  EXPECT_FALSE(up->Sheet->Last.has_value());
  // A null inside a list does not fail the body; it becomes the zero value of the element type, 0
  // here and an empty text in the hidden kinds above.
  EXPECT_EQ(up->DocFolds->List, (std::vector<int64_t>{1, 0}));
  EXPECT_FALSE(up->DocHeadingFolds.has_value());
  EXPECT_EQ(up->DocTocFolds->List, std::vector<std::string>{"t"});
  EXPECT_EQ(up->DocWraps->List, std::vector<int64_t>{2});

  Result<UIConfigUpdate> vault_only = ParseUIConfigUpdate(R"({"layout": "{}"})");
  ASSERT_TRUE(vault_only.ok());
  EXPECT_FALSE(vault_only->HasGlobalPart());
  EXPECT_TRUE(vault_only->HasVaultPart());
  Result<UIConfigUpdate> empty = ParseUIConfigUpdate("{}");
  ASSERT_TRUE(empty.ok());
  // An empty object is a valid body that changes neither part.
  EXPECT_FALSE(empty->HasGlobalPart() || empty->HasVaultPart());
}

TEST(UIConfigNormalizeTest, LocaleRequests) {
  EXPECT_EQ(*ParseLocaleRequest(R"({"locale": "zh-CN"})"), "zh-CN");
  EXPECT_EQ(*ParseLocaleRequest(R"({"locale": "en-US", "x": 1})"), "en-US");
  // Case and spaces count, as "en-us" and " en-US" show. Bodies that do not decode give the same
  // error as an unknown language, not the one of ParseUIConfigUpdate.
  for (const char* body : {R"({"locale": "en"})", R"({"locale": "en-us"})", R"({"locale": " en-US"})",
                           R"({"locale": 1})", R"({})", "[]", "", "{"}) {
    SCOPED_TRACE(body);
    Result<std::string> got = ParseLocaleRequest(body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kErrUnsupportedLocale);
    EXPECT_EQ(got.error().message(), "Unsupported locale");
  }
}

UIConfigUpdate Parse(const char* body) {
  Result<UIConfigUpdate> up = ParseUIConfigUpdate(body);
  // ASSERT_TRUE returns without a value and so cannot be used in this function. After a failure
  // the empty update is returned, and applying it changes nothing.
  EXPECT_TRUE(up.ok()) << body;
  return up.ok() ? *up : UIConfigUpdate{};
}

TEST(UIConfigNormalizeTest, AGlobalUpdateWithABadLocaleChangesNothing) {
  UIConfig global = DefaultUIConfig();
  global.Appearance.Theme = "dark";
  const UIConfig before = global;
  // The bad language comes with a good theme and pane size. The language has to be checked before
  // anything is written, or the theme would already be "nord" when the error is returned.
  Error err = ApplyGlobalUpdate(global, Parse(R"({"locale": "en", "appearance": {"theme": "nord"},
                                                  "panes": {"sidebar": 300}})"));
  EXPECT_EQ(err, kErrUnsupportedLocale);
  EXPECT_EQ(global, before);

  ASSERT_TRUE(ApplyGlobalUpdate(global, Parse(R"({"locale": "en-US", "panes": {"ai": 900},
      "desktop": {"open_vault_in_new_window": true}, "keymap": {" k ": " K "}})"))
                  .ok());
  EXPECT_EQ(global.Locale, "en-US");
  EXPECT_EQ(global.Appearance.Theme, "dark");  // not in the request: untouched
  // 900 is above the upper bound of this pane and is clamped to 760.
  EXPECT_EQ(global.Panes.AI, 760);
  EXPECT_TRUE(global.Desktop.OpenVaultInNewWindow);
  EXPECT_EQ(global.Keymap, (std::map<std::string, std::string>{{"k", "K"}}));

  // desktop is set as sent; an empty key map removes it.
  ASSERT_TRUE(ApplyGlobalUpdate(global, Parse(R"({"desktop": {}, "keymap": {}})")).ok());
  // An empty `desktop` object is still present, so its missing flag counts as false and overwrites
  // the stored true; this section is not merged.
  EXPECT_FALSE(global.Desktop.OpenVaultInNewWindow);
  EXPECT_TRUE(global.Keymap.empty());
  EXPECT_EQ(global.Graph, DefaultGraphPrefs());  // vault sections untouched
}

TEST(UIConfigNormalizeTest, TheFirstGlobalSaveKeepsTheVaultLook) {
  ScopedTempDir tmp("qel_uiconfig_norm");
  const std::string global_path = tmp.Sub("config/ui_config.yml");
  const std::string vault_path = tmp.Sub("vault/.qel/ui_config.yml");
  UIConfig vault = DefaultUIConfig();
  vault.Appearance = {"sakura", "system", 1.1, "on", true, "off"};
  ASSERT_TRUE(SaveUIConfig(vault_path, vault).ok());

  // No global file exists yet, so the record has to start with the vault's appearance. Otherwise a
  // request that only sets a pane size could change the look once the global file is written.
  UIConfig global = LoadGlobalUIConfigForSave(global_path, vault_path);
  ASSERT_TRUE(ApplyGlobalUpdate(global, Parse(R"({"panes": {"toc": 200}})")).ok());
  ASSERT_TRUE(SaveUIConfig(global_path, global).ok());
  UIConfig merged = MergeUIConfigFiles(global_path, vault_path);
  EXPECT_EQ(merged.Appearance, vault.Appearance);
  EXPECT_EQ(merged.Panes.Toc, 200);

  // Unless the request replaces the appearance itself.
  std::filesystem::remove(global_path);
  // With the global file removed this is a first save again: the vault's look is loaded, then
  // replaced as a whole, so the theme and the scale are cleared along with the font.
  global = LoadGlobalUIConfigForSave(global_path, vault_path);
  ASSERT_TRUE(ApplyGlobalUpdate(global, Parse(R"({"appearance": {"font": "auto"}})")).ok());
  EXPECT_EQ(global.Appearance, (AppearancePrefs{"", "auto", 0, "", false, ""}));
}

TEST(UIConfigNormalizeTest, AVaultUpdateAppliesItsPartsInOrder) {
  UIConfig vault = DefaultUIConfig();
  vault.DocView["a.md"].Raw = true;
  vault.Sticky = {"on", {"A"}, {"A"}, "A"};
  vault.Window = {1, 2, 3, 4, true};
  vault.Appearance.Theme = "dark";
  ApplyVaultUpdate(vault, Parse(R"({
      "graph": {"days": 30, "semantic": "0.5"},
      "last_view": {"edit_path": "x.md"},
      "layout": "[1]",
      "chat": {"open": true, "doc": "../x"},
      "sidebar": {"view": "search"},
      "sticky": {"active": "B"},
      "whiteboard": {"last": "w.json"},
      "mindmap": {"expanded": ["m"]},
      "sheet": {"last": "/s"},
      "doc_view": {"path": "a.md", "raw": false, "wide": false},
      "doc_folds": {"path": "a.md", "folded": [4]},
      "appearance": {"theme": "nord"},
      "window": {"x": 99}
  })"),
                   kRule);
  // The graph section is replaced, so the texts the request leaves out become "auto" and do not
  // keep their stored values.
  EXPECT_EQ(vault.Graph, (GraphPrefs{30, "0.5", "auto", "auto", "auto", 0, {}}));
  EXPECT_EQ(vault.LastView, (LastView{"x.md", ""}));
  EXPECT_EQ(vault.Layout, "[1]");
  EXPECT_EQ(vault.Chat, (ChatState{true, 0, "", "", std::nullopt}));
  EXPECT_EQ(vault.Sidebar.View, "search");
  // Sticky is merged: only the active list changes, and the flag and both lists stay.
  EXPECT_EQ(vault.Sticky, (StickyState{"on", {"A"}, {"A"}, "B"}));
  EXPECT_EQ(vault.Whiteboard.Lib.Last, "w.json");
  EXPECT_EQ(vault.Mindmap.Expanded, std::vector<std::string>{"m"});
  EXPECT_EQ(vault.Sheet.Last, "");
  // doc_view removes the entry (raw and wide cleared, nothing else), then
  // doc_folds of the same request creates it again.
  EXPECT_EQ(vault.DocView.at("a.md"), (DocViewPrefs{{}, {}, false, false, {4}, {}}));
  EXPECT_EQ(vault.Window, (WindowPrefs{1, 2, 3, 4, true}));  // not settable here
  EXPECT_EQ(vault.Appearance.Theme, "dark");                 // the global part is not the vault's

  ApplyVaultUpdate(vault, Parse(R"({"layout": "not json"})"), kRule);
  // A layout that is not JSON clears the stored "[1]"; it does not leave it in place.
  EXPECT_EQ(vault.Layout, "");
}

// The observable output of the preferences held against a recorded fixture,
// testdata/uiconfig_golden.txt. Each case there is an input and what it led
// to:
//   === file [rich]      a stored file; then its decoded record written as
//                        YAML and as the JSON reply, or the decode error
//   === update rich|defaults
//                        an update body applied to the stored records (the
//                        rich file's on both sides, or the defaults); then
//                        the refusal, or the global and vault files written
//                        and the reply
// The inputs include broken files and bodies with values that the checks
// drop, clamp or refuse. The outputs were recorded by the code before the
// field tables drove these paths: a byte that moves is a change of the
// stored files or of the replies.
//
// To record the outputs again after an intended change (the inputs stay):
//   QEL_UICONFIG_GOLDEN_WRITE=1 qel_tests --gtest_filter='UIConfigGolden*'
struct GoldenCase {
  std::string header;  // "file", "file rich", "update rich", "update defaults"
  std::string input;   // the file's text, or the body
};

// The cases of a fixture text, without their outputs.
std::vector<GoldenCase> GoldenCases(const std::string& text) {
  std::vector<GoldenCase> out;
  // The text has to begin with a "=== " header, and `at` stands on such a header at the start of
  // each pass.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\n=== ", at);
    // Adding 1 leaves the line end with the current block and puts the next pass on the header
    // itself.
    end = end == std::string::npos ? text.size() : end + 1;
    // Both 4s stand for the length of "=== ", so the block begins with the header's own words.
    const std::string block = text.substr(at + 4, end - at - 4);
    const size_t line = block.find('\n');
    GoldenCase c{block.substr(0, line), block.substr(line + 1)};
    // A file's text ends with its line end, a body does not.
    const bool file = c.header.starts_with("file");
    // The line feed put in front of a file's text shifts the match by one, so the position found
    // lies just after the file's last line end. For "a: 1" and its line end it is 5, which keeps
    // that line end; for an empty file it is 0. A body is cut before its line end instead: "{}"
    // gives 2.
    const size_t output = file ? ("\n" + c.input).find("\n--- decoded\n") : c.input.find("\n--- ");
    // Without an output marker the position is npos, and resize throws instead of returning a
    // wrong case.
    c.input.resize(output);
    out.push_back(std::move(c));
    at = end;
  }
  return out;
}

std::string GoldenFileOutput(const std::string& text) {
  std::ostringstream out;
  out << "--- decoded\n";
  Result<UIConfig> cfg = DecodeUIConfigYAML(text);
  if (!cfg.ok()) {
    out << "error: " << cfg.error().message() << "\n";
  } else {
    out << EncodeUIConfigYAML(*cfg) << "--- json\n" << UIConfigToJSON(*cfg) << "\n";
  }
  return out.str();
}

std::string GoldenUpdateOutput(const UIConfig& start, const std::string& body) {
  std::ostringstream out;
  // Puts back the line end that GoldenCases cut from the body.
  out << "\n";
  Result<UIConfigUpdate> up = ParseUIConfigUpdate(body);
  if (!up.ok()) {
    out << "--- refused: " << up.error().message() << "\n";
    return out.str();
  }
  // Both records start from the same state, as if the global and the vault file held the same
  // content.
  UIConfig global = start;
  UIConfig vault = start;
  if (up->HasGlobalPart()) {
    if (Error err = ApplyGlobalUpdate(global, *up)) {
      out << "--- refused: " << err.message() << "\n";
      // A refusal ends the output at once, so the vault part of the same body is not applied
      // either.
      return out.str();
    }
    out << "--- global\n" << EncodeUIConfigYAML(global);
  }
  if (up->HasVaultPart()) {
    ApplyVaultUpdate(vault, *up, kRule);
    out << "--- vault\n" << EncodeUIConfigYAML(vault);
  }
  // The reply is printed from the vault record, which needs the updated global sections. They are
  // copied only after the vault file's text was written above; earlier, they would show up in that
  // text.
  CopyGlobalSections(global, vault);
  out << "--- reply\n" << UIConfigToJSON(vault) << "\n";
  return out.str();
}

// Every case with the output the code gives now.
std::string RecordGolden(const std::vector<GoldenCase>& cases) {
  UIConfig rich = DefaultUIConfig();
  // A pass of its own finds the rich record first, so an update case may stand before the file it
  // starts from. With several such files the last one counts.
  for (const GoldenCase& c : cases) {
    if (c.header == "file rich") rich = *DecodeUIConfigYAML(c.input);
  }
  std::string out;
  for (const GoldenCase& c : cases) {
    // Header and input are copied back unchanged, so a difference from the fixture can only come
    // from an output.
    out += "=== " + c.header + "\n" + c.input;
    if (c.header.starts_with("file")) {
      out += GoldenFileOutput(c.input);
    } else {
      out += GoldenUpdateOutput(c.header == "update rich" ? rich : DefaultUIConfig(), c.input);
    }
  }
  return out;
}

TEST(UIConfigGoldenTest, FilesAndUpdatesGiveTheRecordedBytes) {
  const std::string fixture = std::string(QEL_SOURCE_DIR) + "/src/service/vault/testdata/uiconfig_golden.txt";
  // Binary mode keeps line ends as they are on every platform, which a comparison by bytes needs.
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << fixture;
  const std::string want((std::istreambuf_iterator<char>(in)), {});
  const std::vector<GoldenCase> cases = GoldenCases(want);
  const std::string got = RecordGolden(cases);
  // Only the presence of the variable counts, so even "0" turns on writing.
  if (std::getenv("QEL_UICONFIG_GOLDEN_WRITE")) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // test is skipped.
    std::ofstream(fixture, std::ios::binary) << got;
    GTEST_SKIP() << "fixture written: " << fixture;
  }
  if (got == want) return;
  // Point at the first case that differs rather than printing both texts.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Searches backwards from the first differing byte for the header of its case. Both texts are
  // equal up to that byte, so the position found is valid in each of them.
  const size_t start = want.rfind("=== ", at);
  const size_t from = start == std::string::npos ? 0 : start;
  // For the last case find returns npos; subtracting `from` still leaves a count past the end, and
  // substr stops at the end of the text.
  FAIL() << "output differs at byte " << at << " in the case\n"
         << want.substr(from, want.find("\n=== ", at) - from) << "\n--- got from there\n"
         << got.substr(from, got.find("\n=== ", at) - from);
}

}  // namespace
}  // namespace qel
