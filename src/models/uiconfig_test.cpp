/*
 * Checks how a UIConfig record is written to YAML and JSON, read back from YAML, and split between
 * a global file and a vault file. One fully set record, the default record and a literal YAML text
 * for each serve as shared fixtures: the YAML tests compare bytes in one direction and records in
 * the other, and the file tests reuse the same pairs on disk. The file tests run in a temporary
 * folder with two paths, saving first and then loading or merging, so the order of saves within a
 * test decides which file supplies which section. The fixtures fill structs by position, so the
 * member order of each struct and the texts here have to change together.
 */
#include "models/uiconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/test_support.h"
#include "common/vault_paths.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, since callers compare the result with a whole expected
// text. A file that cannot be opened gives an empty string rather than an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are created first because the fixture paths lie some levels below the
// temporary folder. The stream is a temporary, so it is flushed and closed at the end of the
// statement and a load on the next line sees the full text.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky,
// so a folder compares as 0755. It uses EXPECT because gtest's ASSERT macros need a function that
// returns void.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every field set to something other than its default.
UIConfig Full() {
  // The structs below are filled by position. Where neighbouring members share a type, swapping
  // two values still compiles and shows up only as a mismatch with kFullYAML or the full JSON
  // text.
  UIConfig c = DefaultUIConfig();
  c.Locale = "en-US";
  // Only days and max_nodes are numbers here. The values between them are texts, which is why
  // "0.5" and "-300" appear quoted in the YAML while 30 and 800 do not.
  c.Graph = {30, "0.5", "off", "auto", "-300", 800, {"ref", "sem"}};
  c.Appearance = {"dark", "wenkai", 1.1, "on", true, "off"};
  c.Panes = {240, 400, 200, 300, 42.5, 120};
  // "[]" and "{}" are non-empty texts holding JSON, not empty values, so the omission rule for
  // empty fields does not apply and both are written in quotes.
  c.Views = {R"(["a","b"])",
             R"({"a":120})",
             "[]",
             "{}",
             "[1]",
             R"({"x":1})",
             "on",
             "grid",
             "off",
             R"({"case":true})",
             "on",
             "off",
             R"(["😀"])",
             R"(["#ff0000"])",
             R"(["#00ff00"])",
             "on"};
  c.Desktop.OpenVaultInNewWindow = true;
  // A std::map iterates in key order, so "save" comes before "search" in both outputs whatever
  // order they are listed in here.
  c.Keymap = {{"save", "Ctrl+S"}, {"search", "Ctrl+Shift+F"}};
  c.LastView = {"personal/post/a.md", "personal/attachments/files/x.pdf"};
  c.Layout = R"({"dock":[]})";
  // The conversation id needs more than 32 bits, so a narrowing on the way out or back would
  // change it. The final false is a present optional, which is written, unlike an absent one.
  c.Chat = {true, 1234567890123, "personal/post/a.md", "gpt-4o", false};
  c.Sidebar = {{"personal/post", "personal/post/notes"},
               "search",
               "on",
               R"(["files"])",
               R"({"files":true})",
               R"({"files":300})",
               R"(["explorer"])"};
  c.Sticky = {"on", {"Inbox", "Work"}, {"Work", "Inbox"}, "Work"};
  // The inner braces fill the nested library state. Its last and expanded keys are written
  // directly under whiteboard, ahead of sidebar_open, with no level of their own.
  c.Whiteboard = {{"boards/plan.excalidraw.json", {"boards"}}, R"({"open":true})", R"({"dock":"left"})"};
  c.Mindmap = {"maps/m.json", {"maps"}};
  // The empty list covers the case where the two formats differ: the YAML has no expanded line
  // under sheet, while the JSON reply has "expanded": null.
  c.Sheet = {"sheets/s.json", {}};
  c.Window = {-10, 20, 1280, 800, true};
  c.DocView["personal/post/a.md"] = {{"h-1", "h-2"}, {"t-1"}, true, true, {0, 3}, {2}};
  // Only wide is set, so the YAML entry is a single line. The JSON entry also carries "raw": false
  // but none of the four lists, since empty lists of a document entry are left out of both
  // formats.
  c.DocView["personal/post/b.md"] = {{}, {}, false, true, {}, {}};
  return c;
}

// Compared byte for byte, so indentation, key order, quoting style and the final newline all
// count. Texts such as "on", "off" and the key "y" are in double quotes because YAML 1.1 reads
// them plain as booleans; the texts holding JSON are in single quotes because a plain scalar
// cannot start with a bracket or brace.
constexpr char kFullYAML[] = R"(locale: en-US
graph:
    days: 30
    semantic: "0.5"
    merge: "off"
    gravity: auto
    charge: "-300"
    max_nodes: 800
    hidden:
        - ref
        - sem
appearance:
    theme: dark
    font: wenkai
    font_scale: 1.1
    toc: "on"
    locate_on_select: true
    editor_toolbar: "off"
panes:
    sidebar: 240
    ai: 400
    toc: 200
    wb_library: 300
    raw_split: 42.5
    sticky_archive: 120
views:
    wb_sections: '["a","b"]'
    wb_heights: '{"a":120}'
    mm_sections: '[]'
    mm_heights: '{}'
    sh_sections: '[1]'
    sh_heights: '{"x":1}'
    wb_toolbar: "on"
    sticky_layout: grid
    sticky_archive_open: "off"
    text_search: '{"case":true}'
    text_search_tree: "on"
    doc_meta_collapsed: "off"
    recent_emoji: '["😀"]'
    recent_colors: '["#ff0000"]'
    recent_bg_colors: '["#00ff00"]'
    vault_hint: "on"
desktop:
    open_vault_in_new_window: true
keymap:
    save: Ctrl+S
    search: Ctrl+Shift+F
last_view:
    edit_path: personal/post/a.md
    file: personal/attachments/files/x.pdf
layout: '{"dock":[]}'
chat:
    open: true
    conversation_id: 1234567890123
    doc: personal/post/a.md
    model: gpt-4o
    ctrl_enter_send: false
sidebar:
    expanded:
        - personal/post
        - personal/post/notes
    view: search
    visible: "on"
    sections: '["files"]'
    section_vis: '{"files":true}'
    section_heights: '{"files":300}'
    activity_bar: '["explorer"]'
sticky:
    toolbar: "on"
    lists:
        - Inbox
        - Work
    list_order:
        - Work
        - Inbox
    active: Work
whiteboard:
    last: boards/plan.excalidraw.json
    expanded:
        - boards
    sidebar_open: '{"open":true}'
    shapes_dock: '{"dock":"left"}'
mindmap:
    last: maps/m.json
    expanded:
        - maps
sheet:
    last: sheets/s.json
window:
    x: -10
    "y": 20
    width: 1280
    height: 800
    maximised: true
doc_view:
    personal/post/a.md:
        heading_folded:
            - h-1
            - h-2
        toc_folded:
            - t-1
        raw: true
        wide: true
        folded:
            - 0
            - 3
        wrapped:
            - 2
    personal/post/b.md:
        wide: true
)";

// The defaults: the graph with its values, locate_on_select written although
// false, every other section that is always written as an empty mapping, no
// desktop section.
constexpr char kDefaultYAML[] = R"(graph:
    days: 0
    semantic: auto
    merge: "0.93"
    gravity: "0.22"
    charge: "-140"
    max_nodes: 500
appearance:
    locate_on_select: false
panes: {}
views: {}
last_view: {}
chat: {}
sidebar: {}
sticky: {}
whiteboard: {}
mindmap: {}
sheet: {}
window:
    x: 0
    "y": 0
)";

// Returns a record even on failure so that callers can use it inside an expression; the failed
// EXPECT has already marked the test. gtest evaluates the streamed message only when the
// expectation fails, so error() is not called on a good result.
UIConfig Decode(std::string_view text) {
  Result<UIConfig> cfg = DecodeUIConfigYAML(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message() << "\n" << text;
  return cfg.ok() ? *cfg : UIConfig{};
}

// Each fixture is checked in both directions. Encoding compares text and decoding compares
// records, so a mistake made alike by writer and reader still fails against the literal text.
TEST(UIConfigYAMLTest, EncodesKeysInOrderWithFourSpacesAndTheOmissionRules) {
  EXPECT_EQ(EncodeUIConfigYAML(DefaultUIConfig()), kDefaultYAML);
  EXPECT_EQ(EncodeUIConfigYAML(Full()), kFullYAML);
  EXPECT_EQ(Decode(kFullYAML), Full());
  EXPECT_EQ(Decode(kDefaultYAML), DefaultUIConfig());
}

// One field at a time: the lines it adds, and that it reads back alone.
TEST(UIConfigYAMLTest, EveryFieldRoundTripsOnItsOwn) {
  // One field changed from the defaults, with the piece of the file that the change must produce.
  struct Case {
    const char* name;
    std::function<void(UIConfig&)> set;
    // A fragment to be found anywhere in the text, not the whole file. Where it includes
    // neighbouring lines it also pins the position: "views: {}\nkeymap:" shows that keymap follows
    // views directly when desktop is left out.
    const char* lines;
  };
  // The graph cases with an empty charge and a max_nodes of 0 show why those keys are written even
  // when empty. Decoding starts from the defaults, so a missing charge would come back as "-140"
  // and a missing max_nodes as 500.
  const Case cases[] = {
      {"locale", [](UIConfig& c) { c.Locale = "zh-CN"; }, "locale: zh-CN\ngraph:\n"},
      {"graph.days", [](UIConfig& c) { c.Graph.Days = 7; }, "    days: 7\n"},
      {"graph.semantic", [](UIConfig& c) { c.Graph.Semantic = "0.45"; }, "    semantic: \"0.45\"\n"},
      {"graph.merge", [](UIConfig& c) { c.Graph.Merge = "off"; }, "    merge: \"off\"\n"},
      {"graph.gravity", [](UIConfig& c) { c.Graph.Gravity = "auto"; }, "    gravity: auto\n"},
      {"graph.charge", [](UIConfig& c) { c.Graph.Charge = ""; }, "    charge: \"\"\n"},
      {"graph.max_nodes", [](UIConfig& c) { c.Graph.MaxNodes = 0; }, "    max_nodes: 0\n"},
      {"graph.hidden", [](UIConfig& c) { c.Graph.Hidden = {"co"}; },
       "    max_nodes: 500\n    hidden:\n        - co\nappearance:\n"},
      {"appearance.theme", [](UIConfig& c) { c.Appearance.Theme = "nord"; },
       "appearance:\n    theme: nord\n    locate_on_select: false\n"},
      {"appearance.font", [](UIConfig& c) { c.Appearance.Font = "kuaile"; }, "    font: kuaile\n"},
      {"appearance.font_scale", [](UIConfig& c) { c.Appearance.FontScale = 0.85; }, "    font_scale: 0.85\n"},
      {"appearance.toc", [](UIConfig& c) { c.Appearance.Toc = "off"; }, "    toc: \"off\"\n"},
      {"appearance.locate_on_select", [](UIConfig& c) { c.Appearance.LocateOnSelect = true; },
       "    locate_on_select: true\n"},
      {"appearance.editor_toolbar", [](UIConfig& c) { c.Appearance.EditorToolbar = "on"; },
       "    locate_on_select: false\n    editor_toolbar: \"on\"\n"},
      {"panes.sidebar", [](UIConfig& c) { c.Panes.Sidebar = 180; }, "panes:\n    sidebar: 180\nviews: {}\n"},
      {"panes.ai", [](UIConfig& c) { c.Panes.AI = 370; }, "panes:\n    ai: 370\n"},
      {"panes.toc", [](UIConfig& c) { c.Panes.Toc = 160; }, "panes:\n    toc: 160\n"},
      {"panes.wb_library", [](UIConfig& c) { c.Panes.WBLibrary = 240; }, "panes:\n    wb_library: 240\n"},
      {"panes.raw_split", [](UIConfig& c) { c.Panes.RawSplit = 20; }, "panes:\n    raw_split: 20\n"},
      {"panes.sticky_archive", [](UIConfig& c) { c.Panes.StickyArchive = 72; }, "panes:\n    sticky_archive: 72\n"},
      {"views.wb_sections", [](UIConfig& c) { c.Views.WBSections = "[]"; }, "views:\n    wb_sections: '[]'\n"},
      {"views.wb_heights", [](UIConfig& c) { c.Views.WBHeights = "{}"; }, "    wb_heights: '{}'\n"},
      {"views.mm_sections", [](UIConfig& c) { c.Views.MMSections = "[]"; }, "    mm_sections: '[]'\n"},
      {"views.mm_heights", [](UIConfig& c) { c.Views.MMHeights = "{}"; }, "    mm_heights: '{}'\n"},
      {"views.sh_sections", [](UIConfig& c) { c.Views.SHSections = "[]"; }, "    sh_sections: '[]'\n"},
      {"views.sh_heights", [](UIConfig& c) { c.Views.SHHeights = "{}"; }, "    sh_heights: '{}'\n"},
      {"views.wb_toolbar", [](UIConfig& c) { c.Views.WBToolbar = "off"; }, "    wb_toolbar: \"off\"\n"},
      {"views.sticky_layout", [](UIConfig& c) { c.Views.StickyLayout = "free"; }, "    sticky_layout: free\n"},
      {"views.sticky_archive_open", [](UIConfig& c) { c.Views.StickyArchiveOpen = "on"; },
       "    sticky_archive_open: \"on\"\n"},
      {"views.text_search", [](UIConfig& c) { c.Views.TextSearch = "{}"; }, "    text_search: '{}'\n"},
      {"views.text_search_tree", [](UIConfig& c) { c.Views.TextSearchTree = "on"; }, "    text_search_tree: \"on\"\n"},
      {"views.doc_meta_collapsed", [](UIConfig& c) { c.Views.DocMetaCollapsed = "on"; },
       "    doc_meta_collapsed: \"on\"\n"},
      {"views.recent_emoji", [](UIConfig& c) { c.Views.RecentEmoji = "[]"; }, "    recent_emoji: '[]'\n"},
      {"views.recent_colors", [](UIConfig& c) { c.Views.RecentColors = "[]"; }, "    recent_colors: '[]'\n"},
      {"views.recent_bg_colors", [](UIConfig& c) { c.Views.RecentBgColors = "[]"; }, "    recent_bg_colors: '[]'\n"},
      {"views.vault_hint", [](UIConfig& c) { c.Views.VaultHint = "on"; }, "    vault_hint: \"on\"\n"},
      {"desktop", [](UIConfig& c) { c.Desktop.OpenVaultInNewWindow = true; },
       "views: {}\ndesktop:\n    open_vault_in_new_window: true\nlast_view: {}\n"},
      {"keymap",
       [](UIConfig& c) {
         c.Keymap = {{"bold", "Ctrl+B"}};
       },
       "views: {}\nkeymap:\n    bold: Ctrl+B\nlast_view: {}\n"},
      {"last_view.edit_path", [](UIConfig& c) { c.LastView.EditPath = "a.md"; },
       "last_view:\n    edit_path: a.md\nchat: {}\n"},
      {"last_view.file", [](UIConfig& c) { c.LastView.File = "b.pdf"; }, "last_view:\n    file: b.pdf\n"},
      {"layout", [](UIConfig& c) { c.Layout = "{}"; }, "last_view: {}\nlayout: '{}'\nchat: {}\n"},
      {"chat.open", [](UIConfig& c) { c.Chat.Open = true; }, "chat:\n    open: true\nsidebar: {}\n"},
      {"chat.conversation_id", [](UIConfig& c) { c.Chat.ConversationID = 9007199254740993; },
       "chat:\n    conversation_id: 9007199254740993\n"},
      {"chat.doc", [](UIConfig& c) { c.Chat.Doc = "x.md"; }, "chat:\n    doc: x.md\n"},
      {"chat.model", [](UIConfig& c) { c.Chat.Model = "qwen2.5:7b"; }, "chat:\n    model: qwen2.5:7b\n"},
      {"chat.ctrl_enter_send", [](UIConfig& c) { c.Chat.CtrlEnterSend = false; },
       "chat:\n    ctrl_enter_send: false\n"},
      {"sidebar.expanded",
       [](UIConfig& c) {
         // List items are indented four spaces beyond their key, so they start at column eight
         // here and at column twelve inside a document entry.
         c.Sidebar.Expanded = {"a", "a/b"};
       },
       "sidebar:\n    expanded:\n        - a\n        - a/b\nsticky: {}\n"},
      {"sidebar.view", [](UIConfig& c) { c.Sidebar.View = "sheet"; }, "sidebar:\n    view: sheet\n"},
      {"sidebar.visible", [](UIConfig& c) { c.Sidebar.Visible = "off"; }, "sidebar:\n    visible: \"off\"\n"},
      {"sidebar.sections", [](UIConfig& c) { c.Sidebar.Sections = "[]"; }, "sidebar:\n    sections: '[]'\n"},
      {"sidebar.section_vis", [](UIConfig& c) { c.Sidebar.SectionVis = "{}"; }, "sidebar:\n    section_vis: '{}'\n"},
      {"sidebar.section_heights", [](UIConfig& c) { c.Sidebar.SectionHeights = "{}"; },
       "sidebar:\n    section_heights: '{}'\n"},
      {"sidebar.activity_bar", [](UIConfig& c) { c.Sidebar.ActivityBar = "[]"; }, "sidebar:\n    activity_bar: '[]'\n"},
      {"sticky.toolbar", [](UIConfig& c) { c.Sticky.Toolbar = "off"; }, "sticky:\n    toolbar: \"off\"\n"},
      {"sticky.lists", [](UIConfig& c) { c.Sticky.Lists = {"待办"}; }, "sticky:\n    lists:\n        - 待办\n"},
      {"sticky.list_order", [](UIConfig& c) { c.Sticky.ListOrder = {"b"}; }, "sticky:\n    list_order:\n        - b\n"},
      {"sticky.active", [](UIConfig& c) { c.Sticky.Active = "b"; }, "sticky:\n    active: b\n"},
      {"whiteboard.last", [](UIConfig& c) { c.Whiteboard.Lib.Last = "w.json"; },
       "whiteboard:\n    last: w.json\nmindmap: {}\n"},
      {"whiteboard.expanded", [](UIConfig& c) { c.Whiteboard.Lib.Expanded = {"f"}; },
       "whiteboard:\n    expanded:\n        - f\n"},
      {"whiteboard.sidebar_open", [](UIConfig& c) { c.Whiteboard.SidebarOpen = "true"; },
       "whiteboard:\n    sidebar_open: \"true\"\n"},
      {"whiteboard.shapes_dock", [](UIConfig& c) { c.Whiteboard.ShapesDock = "{}"; },
       "whiteboard:\n    shapes_dock: '{}'\n"},
      {"mindmap",
       [](UIConfig& c) {
         c.Mindmap = {"m.json", {"d"}};
       },
       "mindmap:\n    last: m.json\n    expanded:\n        - d\nsheet: {}\n"},
      {"sheet",
       [](UIConfig& c) {
         // The empty list adds no line, so the window section must follow straight after last.
         c.Sheet = {"s.json", {}};
       },
       "sheet:\n    last: s.json\nwindow:\n"},
      {"window.x/y", [](UIConfig& c) { c.Window.X = -5, c.Window.Y = 7; }, "window:\n    x: -5\n    \"y\": 7\n"},
      {"window.width/height", [](UIConfig& c) { c.Window.Width = 1, c.Window.Height = 2; },
       "    \"y\": 0\n    width: 1\n    height: 2\n"},
      {"window.maximised", [](UIConfig& c) { c.Window.Maximised = true; }, "    \"y\": 0\n    maximised: true\n"},
      {"doc_view", [](UIConfig& c) { c.DocView["d.md"].Folded = {1}; },
       "    \"y\": 0\ndoc_view:\n    d.md:\n        folded:\n            - 1\n"},
      {"doc_view empty entry", [](UIConfig& c) { c.DocView["d.md"]; }, "doc_view:\n    d.md: {}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from fresh defaults, so a fragment cannot be matched because of a field set
    // by an earlier case.
    UIConfig c = DefaultUIConfig();
    tc.set(c);
    const std::string text = EncodeUIConfigYAML(c);
    EXPECT_NE(text.find(tc.lines), std::string::npos) << text;
    // Comparing the whole record covers what the fragment does not: the other fields must still
    // have their defaults, and an empty document entry, written as "d.md: {}", must come back as
    // an entry rather than vanish.
    EXPECT_EQ(Decode(text), c);
  }
}

// Three spellings are expected. Text stays plain if it reads back as the same text, takes double
// quotes if it would read as another type or needs escapes, and takes single quotes if its
// characters are not allowed plain.
TEST(UIConfigYAMLTest, ScalarsAreQuotedOnlyWhereNeededAndReadBack) {
  struct Case {
    // A std::string rather than a char pointer because one case holds a NUL byte:
    // std::string("nul\0x", 5) keeps all five bytes, where a C string would end after three.
    std::string in;
    std::string out;
  };
  // Position matters as much as the character: "a#b" and "x:y" stay plain, while "a #b" would
  // start a comment and "a: b" would read as a mapping. Inside single quotes a quote is doubled,
  // so 'q becomes '''q' with one outer quote and two for the character. The no-break space case is
  // split into two literals because the b after \xA0 would otherwise be taken as another hex
  // digit.
  const Case cases[] = {
      // Plain.
      {"auto", "auto"},
      {"Ctrl+Shift+F", "Ctrl+Shift+F"},
      {"a,b [c] {d}", "a,b [c] {d}"},
      {"it's", "it's"},
      {"-x", "-x"},
      {"x:y", "x:y"},
      {"a#b", "a#b"},
      {"中文 名", "中文 名"},
      {"_1", "_1"},
      {"1.2.3", "1.2.3"},
      {"nulls", "nulls"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      // Would read as another type: double quotes.
      {"", R"("")"},
      {"~", R"("~")"},
      {"null", R"("null")"},
      {"NULL", R"("NULL")"},
      {"true", R"("true")"},
      {"False", R"("False")"},
      {"on", R"("on")"},
      {"OFF", R"("OFF")"},
      {"y", R"("y")"},
      {"no", R"("no")"},
      {"0.93", R"("0.93")"},
      {"-140", R"("-140")"},
      {"+1", R"("+1")"},
      {"1_000", R"("1_000")"},
      {"0x1F", R"("0x1F")"},
      {"0o17", R"("0o17")"},
      {"0b101", R"("0b101")"},
      {"017", R"("017")"},
      {".5", R"(".5")"},
      {"1e3", R"("1e3")"},
      {".inf", R"(".inf")"},
      {"-.Inf", R"("-.Inf")"},
      {".nan", R"(".nan")"},
      {"12:30", R"("12:30")"},
      {"2024-01-02", R"("2024-01-02")"},
      {"2024-1-2 10:00", R"("2024-1-2 10:00")"},
      {"<<", R"("<<")"},
      // Not allowed plain: single quotes.
      {"[1,2]", "'[1,2]'"},
      {R"({"a":"b"})", R"('{"a":"b"}')"},
      {"'q", "'''q'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"#x", "'#x'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"x:", "'x:'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"%x", "'%x'"},
      {"!x", "'!x'"},
      {"&x", "'&x'"},
      {"*x", "'*x'"},
      {"|", "'|'"},
      {">x", "'>x'"},
      {"?x", "'?x'"},
      {":x", "':x'"},
      {"---x", "'---x'"},
      {"...", "'...'"},
      {"\"q\"", "'\"q\"'"},
      {",", "','"},
      // Characters only escapes can carry.
      {"tab\there", R"("tab\there")"},
      {"two\nlines", R"("two\nlines")"},
      {"cr\r", R"("cr\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"del\x7F", R"("del\x7F")"},
      {"esc\x1B", R"("esc\e")"},
      {"nel\xC2\x85", R"("nel\x85")"},
      {"ls\xE2\x80\xA8", R"("ls\L")"},
      {"bom\xEF\xBB\xBF", R"("bom\uFEFF")"},
      {"c1\xC2\x90", R"("c1\x90")"},
      {"q\"\\\t", R"("q\"\\\t")"},
  };
  // Every case must read back to the same bytes, so the invalid UTF-8 input, which is replaced on
  // writing, is checked apart after the loop.
  for (const auto& tc : cases) {
    // PrintToString escapes control characters and shows the NUL, so the trace stays readable for
    // inputs that are not printable.
    SCOPED_TRACE(testing::PrintToString(tc.in));
    EXPECT_EQ(uiconfig_internal::YAMLString(tc.in), tc.out);
    // As a value and as a key.
    UIConfig c = DefaultUIConfig();
    // This field suits the test because it is a text that is written even when empty, so the ""
    // case reaches the file instead of being left out.
    c.Graph.Semantic = tc.in;
    // Keys go through the same quoting as values, and a plain "on" or "~" would be just as
    // ambiguous there. The default keymap is empty, so this is its only entry.
    c.Keymap[tc.in] = "k";
    const std::string text = EncodeUIConfigYAML(c);
    UIConfig back = Decode(text);
    EXPECT_EQ(back.Graph.Semantic, tc.in) << text;
    EXPECT_EQ(back.Keymap, c.Keymap) << text;
  }
  // Invalid UTF-8 cannot stand in a YAML text: it becomes U+FFFD.
  EXPECT_EQ(uiconfig_internal::YAMLString("a\xFF"), "a\xEF\xBF\xBD");
}

// A key of 128 characters keeps the usual "key: value" form and longer ones here take the explicit
// "? key" form. YAML limits an implicit key to 1024 characters, so a long document path could not
// be read back in the usual form.
TEST(UIConfigYAMLTest, LongKeysUseTheExplicitForm) {
  UIConfig c = DefaultUIConfig();
  const std::string at_limit(128, 'a');
  // 14 + 3000 + 3 = 3017 characters, far beyond what an implicit key may hold.
  const std::string long_path = "personal/post/" + std::string(3000, 'p') + ".md";
  c.DocView[at_limit].Raw = true;
  c.DocView[long_path].Wide = true;
  c.DocView[long_path].Folded = {4};
  c.Keymap[std::string(200, 'k')] = "Ctrl+K";
  const std::string text = EncodeUIConfigYAML(c);
  // The leading newline and the four spaces pin the key to the start of its line, so a match
  // within some longer text does not count.
  EXPECT_NE(text.find("\n    " + at_limit + ":\n        raw: true\n"), std::string::npos);
  // In the explicit form the colon stands on a line of its own when the value is a mapping, and
  // the mapping keeps the indentation it has in the usual form. The next check shows a scalar
  // value staying on the colon's line.
  EXPECT_NE(text.find("\n    ? " + long_path + "\n    :\n        wide: true\n"), std::string::npos);
  EXPECT_NE(text.find("\n    ? " + std::string(200, 'k') + "\n    : Ctrl+K\n"), std::string::npos);
  EXPECT_EQ(Decode(text), c);
}

// The expected spelling is the shortest one that gives the same double. Exponents appear from 1e6
// upwards and below 1e-4, with a sign and at least two digits: 123456 stays as it is, 1e6 becomes
// 1e+06 and 0.00001 becomes 1e-05.
TEST(UIConfigYAMLTest, NumbersAreSpelledAsGoSpellsThem) {
  struct Case {
    double in;
    const char* out;
  };
  // The cases sit at both sides of the switch to exponents and at the ends of the double range.
  // 0.1 + 0.2 needs 17 digits, as fewer would read back as a different double.
  const Case cases[] = {
      {0.85, "0.85"},
      {1.25, "1.25"},
      {1, "1"},
      {50, "50"},
      {42.5, "42.5"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.out);
    EXPECT_EQ(uiconfig_internal::YAMLFloat(tc.in), tc.out);
    UIConfig c = DefaultUIConfig();
    c.Panes.RawSplit = tc.in;
    // Exact equality is intended, since the text must give back the same double. Zero and negative
    // zero compare equal, so the sign of -0.0 is pinned only by the text check above.
    EXPECT_EQ(Decode(EncodeUIConfigYAML(c)).Panes.RawSplit, tc.in);
  }
  // NaN is kept out of the table because it is unequal to itself, so the equality check in the
  // loop could not pass for it.
  EXPECT_EQ(uiconfig_internal::YAMLFloat(std::nan("")), ".nan");
  EXPECT_TRUE(std::isnan(Decode("panes:\n    raw_split: .nan\n").Panes.RawSplit));
}

// A file as the earlier encoder wrote it (and one edited by hand with other
// spacing): keys present replace the defaults, keys absent keep them.
TEST(UIConfigYAMLTest, ReadsFilesWrittenByTheEarlierEncoderOverTheDefaults) {
  // Chosen to mix keys that are present with keys that are absent in the same section, and to end
  // with a section that no table knows, which must be skipped without an error.
  const char* v3 = R"(locale: zh-CN
graph:
    days: 30
    semantic: "0.6"
    hidden:
        - sem
appearance:
    theme: dark
    font_scale: 1.1
    toc: "off"
    locate_on_select: true
views:
    wb_sections: '["tools","lib"]'
    recent_colors: '["#fff","it''s"]'
keymap:
    "on": Ctrl+O
chat:
    conversation_id: 42
    ctrl_enter_send: false
sticky:
    lists:
        - 收件箱
        - "123"
doc_view:
    personal/post/a.md:
        raw: true
        folded:
            - 1
            - 2
unknown_section:
    whatever: [1, 2]
)";
  UIConfig c = Decode(v3);
  EXPECT_EQ(c.Locale, "zh-CN");
  EXPECT_EQ(c.Graph.Days, 30);
  EXPECT_EQ(c.Graph.Semantic, "0.6");
  EXPECT_EQ(c.Graph.Merge, "0.93");  // absent: default kept
  EXPECT_EQ(c.Graph.Charge, "-140");
  EXPECT_EQ(c.Graph.MaxNodes, 500);
  EXPECT_EQ(c.Graph.Hidden, std::vector<std::string>{"sem"});
  EXPECT_EQ(c.Appearance, (AppearancePrefs{"dark", "", 1.1, "off", true, ""}));
  EXPECT_EQ(c.Views.WBSections, R"(["tools","lib"])");
  // The doubled quote in the single-quoted YAML text stands for one quote, so it''s is read as
  // it's.
  EXPECT_EQ(c.Views.RecentColors, R"(["#fff","it's"])");
  // The quoted key stays the text "on" and does not turn into a boolean or a word such as "true".
  EXPECT_EQ(c.Keymap, (std::map<std::string, std::string>{{"on", "Ctrl+O"}}));
  EXPECT_EQ(c.Chat.ConversationID, 42);
  // Compared as an optional, so a stored false is told apart from an absent key, which would leave
  // no value.
  EXPECT_EQ(c.Chat.CtrlEnterSend, std::optional<bool>(false));
  EXPECT_EQ(c.Sticky.Lists, (std::vector<std::string>{"收件箱", "123"}));
  EXPECT_EQ(c.DocView["personal/post/a.md"], (DocViewPrefs{{}, {}, true, false, {1, 2}, {}}));

  // Two-space indentation, flow collections, comments and the lenient
  // readings: a float cut for an integer, YAML 1.1 words for a boolean, an
  // integer for a float, nulls that keep the default.
  const char* by_hand = R"(# edited by hand
graph: {days: 7.9, merge: ~, max_nodes: 0x64, hidden: [ref, ~, co]}
appearance:
  locate_on_select: yes
  font_scale: 1
chat:
  open: "on"
  ctrl_enter_send: ~
window: {x: -3, maximised: Off}
)";
  UIConfig h = Decode(by_hand);
  // 7.9 is cut towards zero, not rounded to 8. Below, 0x64 is read as hexadecimal, 6 * 16 + 4 =
  // 100, and the null in the hidden list is dropped instead of becoming an empty text.
  EXPECT_EQ(h.Graph.Days, 7);
  // The null for merge counts as an absent key, so the default stays. The null for ctrl_enter_send
  // likewise leaves that optional without a value.
  EXPECT_EQ(h.Graph.Merge, "0.93");
  EXPECT_EQ(h.Graph.MaxNodes, 100);
  EXPECT_EQ(h.Graph.Hidden, (std::vector<std::string>{"ref", "co"}));
  EXPECT_TRUE(h.Appearance.LocateOnSelect);
  EXPECT_EQ(h.Appearance.FontScale, 1.0);
  EXPECT_TRUE(h.Chat.Open);
  EXPECT_FALSE(h.Chat.CtrlEnterSend.has_value());
  EXPECT_EQ(h.Window, (WindowPrefs{-3, 0, 0, 0, false}));

  // A text without any document is not an error, unlike the list or bare text in the next test,
  // which are documents of the wrong kind.
  EXPECT_EQ(Decode(""), DefaultUIConfig());
  EXPECT_EQ(Decode("# nothing\n"), DefaultUIConfig());
}

// Anything that does not decode as a whole gives the defaults, never a
// record decoded up to the fault.
TEST(UIConfigYAMLTest, ADocumentThatDoesNotDecodeIsAnError) {
  // Several entries put a valid locale before the fault, where a partly filled record would be
  // tempting to return. The lenient readings have limits: a fraction is cut for an integer, but
  // 1e30 exceeds int64_t and fails. A single unknown key is ignored, yet repeating it is an error
  // like any other repeated key.
  const char* bad[] = {
      "locale: en-US\ngraph: [\n",  // syntax
      "locale: en-US\n- item\n",    // syntax
      "- a\n- b\n",                 // not a mapping
      "just text\n",                // not a mapping
      "locale: en-US\ngraph: 5\n",  // section of the wrong type
      "graph:\n    days: abc\n",    // integer
      "graph:\n    days: \"7\"\n",  // quoted number for an integer
      "graph:\n    days: 1e30\n",   // out of range
      "graph:\n    days: true\n",
      "graph:\n    semantic: [a]\n",  // list for a text
      "graph:\n    hidden: ref\n",    // text for a list
      "graph:\n    hidden:\n        - {a: 1}\n",
      "appearance:\n    locate_on_select: maybe\n",
      "appearance:\n    locate_on_select: \"true\"\n",  // only YAML 1.1 words count quoted
      "appearance:\n    font_scale: big\n",
      "chat:\n    ctrl_enter_send: 1\n",
      "keymap:\n    a: [x]\n",
      "keymap: [a]\n",
      "doc_view:\n    a.md:\n        folded: [x]\n",
      "doc_view:\n    a.md: 5\n",
      "locale: a\nlocale: b\n",  // repeated keys
      "graph:\n    days: 1\n    days: 2\n",
      "unknown: 1\nunknown: 2\n",
      "keymap:\n    a: x\n    a: y\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeUIConfigYAML(text).ok());
  }
}

class UIConfigFileTest : public ::testing::Test {
 protected:
  // The umask is set to 022 so the modes expected by the save test do not depend on the
  // environment the tests run in. It belongs to the whole process, so the old value is kept and
  // put back in TearDown.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Must stay declared before the two paths: members are initialised in declaration order and both
  // paths are built from it.
  ScopedTempDir tmp_{"qel_uiconfig"};
  // Lies in config/qel so that it is the same file the default path gives once QEL_CONFIG_HOME
  // points to the config folder; the last test of this fixture depends on that.
  std::string global_ = tmp_.Sub("config/qel/ui_config.yml");
  std::string vault_ = tmp_.Sub("vault/.qel/ui_config.yml");
  mode_t old_umask_ = 0;
};

// Loading has no error to return, so missing, empty, folder and broken inputs all have to end in
// the same default record.
TEST_F(UIConfigFileTest, MissingOrUnusableFilesReadAsTheDefaults) {
  EXPECT_EQ(LoadUIConfig(global_), DefaultUIConfig());
  EXPECT_EQ(LoadUIConfig(""), DefaultUIConfig());
  EXPECT_EQ(LoadUIConfig(tmp_.path()), DefaultUIConfig());  // a folder
  // The locale line is valid and stands before the unclosed brace. It must not survive, as a
  // comparison with the full defaults shows.
  WriteText(vault_, "locale: en-US\nappearance: {theme: dark\n");
  EXPECT_EQ(LoadUIConfig(vault_), DefaultUIConfig());
  // Here the syntax is fine and only the type is wrong, a text for the integer x, so the failure
  // comes from decoding and not from parsing.
  WriteText(vault_, "locale: en-US\nwindow:\n    x: left\n");
  EXPECT_EQ(LoadUIConfig(vault_), DefaultUIConfig());
}

TEST_F(UIConfigFileTest, SaveCreatesTheFolderAndTheFileWithTheirModes) {
  ASSERT_TRUE(SaveUIConfig(global_, Full()).ok());
  // Neither config nor config/qel was made by the test, so both levels get their mode from the
  // save.
  EXPECT_EQ(ModeOf(tmp_.Sub("config")), 0755);
  EXPECT_EQ(ModeOf(tmp_.Sub("config/qel")), 0755);
  EXPECT_EQ(ModeOf(global_), 0644);
  EXPECT_EQ(ReadText(global_), kFullYAML);
  EXPECT_EQ(LoadUIConfig(global_), Full());

  // Saving again replaces the whole file.
  ASSERT_TRUE(SaveUIConfig(global_, DefaultUIConfig()).ok());
  // The default text is much shorter than the full one, so writing over the old file without
  // replacing it would leave a tail that this comparison finds.
  EXPECT_EQ(ReadText(global_), kDefaultYAML);

  // A regular file stands where the folder is needed, so the folder cannot be created and the save
  // has to report it. An empty path also fails here, although loading from one gives the defaults.
  WriteText(tmp_.Sub("blocked"), "a file");
  EXPECT_FALSE(SaveUIConfig(tmp_.Sub("blocked/ui_config.yml"), Full()).ok());
  EXPECT_FALSE(SaveUIConfig("", Full()).ok());
}

TEST_F(UIConfigFileTest, AFailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(SaveUIConfig(vault_, Full()).ok());
  // The faults hit different steps of a save: the rename, the writing and the fsync. After each
  // one the file must still hold the full record saved before the loop, so no iteration depends on
  // the one before.
  for (auto fail : std::vector<std::function<void(FaultyFileSystem&)>>{
           [](FaultyFileSystem& f) { f.FailNthRename(1); },
           [](FaultyFileSystem& f) { f.FailWritesAfter(100); },
           [](FaultyFileSystem& f) { f.FailFsync(); },
       }) {
    // A new fake for each fault, so only one kind of failure is active at a time.
    FaultyFileSystem fake;
    fail(fake);
    {
      // The inner block ends the override before the folder is inspected, so the checks below run
      // with the normal file system in place.
      ScopedFileSystemOverride use(fake.fs());
      EXPECT_FALSE(SaveUIConfig(vault_, DefaultUIConfig()).ok());
    }
    EXPECT_EQ(ReadText(vault_), kFullYAML);
    std::vector<std::string> names;
    // Lists the whole folder instead of looking for a certain temporary name, so a leftover under
    // any name fails the test.
    for (const auto& e : fs::directory_iterator(fs::path(vault_).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"ui_config.yml"});  // no temporary left
  }
}

TEST_F(UIConfigFileTest, MergeTakesGlobalSectionsFromTheGlobalFileOnceItExists) {
  // Neither file: the defaults.
  UIConfig none = MergeUIConfigFiles(global_, vault_);
  EXPECT_EQ(none, DefaultUIConfig());
  EXPECT_EQ(none.Graph.Semantic, "auto");
  EXPECT_EQ(none.Graph.Merge, "0.93");
  EXPECT_EQ(none.Graph.MaxNodes, 500);

  // A vault file written before the global file existed holds global
  // sections too; they count while there is no global file.
  UIConfig vault = Full();
  ASSERT_TRUE(SaveUIConfig(vault_, vault).ok());
  // While there is no global file the vault record comes back whole, its global sections included.
  EXPECT_EQ(MergeUIConfigFiles(global_, vault_), vault);
  EXPECT_EQ(MergeUIConfigFiles(global_, vault_).Appearance.Theme, "dark");

  // A global file without a theme: the merged theme is empty, and every
  // global section comes whole from the global file, empty or not. Its
  // graph (always written) is never read.
  UIConfig global = DefaultUIConfig();
  global.Appearance.Font = "system";
  // A marker value: the vault file has 30 days and the default is 0, so 365 in a merged record
  // would mean that the graph had been read from the wrong file.
  global.Graph.Days = 365;
  ASSERT_TRUE(SaveUIConfig(global_, global).ok());
  UIConfig merged = MergeUIConfigFiles(global_, vault_);
  // The vault file still says "dark", yet the theme is empty. The section is taken as a whole,
  // with no fallback to the vault for single empty fields.
  EXPECT_EQ(merged.Appearance, (AppearancePrefs{"", "system", 0, "", false, ""}));
  EXPECT_EQ(merged.Locale, "");
  EXPECT_EQ(merged.Panes, PanePrefs{});
  EXPECT_EQ(merged.Views, ViewPrefs{});
  EXPECT_EQ(merged.Desktop, DesktopPrefs{});
  EXPECT_TRUE(merged.Keymap.empty());
  // Copying the vault file's global sections over the merged record removes every expected
  // difference. What could still differ is a vault section, so one comparison with the full vault
  // record checks them all.
  UIConfig vault_part = merged;
  CopyGlobalSections(vault, vault_part);
  EXPECT_EQ(vault_part, vault);  // every vault section from the vault file

  // An unusable global file still exists: its sections are the defaults.
  WriteText(global_, "appearance: [\n");
  // The existence of the global file decides, not whether it can be read. Otherwise the theme
  // would jump back to the vault's "dark" as soon as the global file broke.
  EXPECT_EQ(MergeUIConfigFiles(global_, vault_).Appearance, AppearancePrefs{});

  // No vault open: the global file over the defaults.
  ASSERT_TRUE(SaveUIConfig(global_, global).ok());
  UIConfig no_vault = MergeUIConfigFiles(global_, "");
  EXPECT_EQ(no_vault.Appearance.Font, "system");
  // The global file holds 365 days, so getting the default graph shows that its vault sections are
  // ignored even when no vault is open.
  EXPECT_EQ(no_vault.Graph, DefaultGraphPrefs());
}

TEST_F(UIConfigFileTest, AFirstGlobalSaveStartsFromTheVaultAppearance) {
  UIConfig vault = Full();
  ASSERT_TRUE(SaveUIConfig(vault_, vault).ok());
  // There is no global file yet. The first one written takes precedence over the vault's global
  // sections from then on, so without this start the appearance seen so far would be lost on that
  // save.
  UIConfig start = LoadGlobalUIConfigForSave(global_, vault_);
  UIConfig expected = DefaultUIConfig();
  expected.Appearance = vault.Appearance;  // and nothing else of the vault file
  EXPECT_EQ(start, expected);
  EXPECT_EQ(LoadGlobalUIConfigForSave(global_, ""), DefaultUIConfig());

  UIConfig global = DefaultUIConfig();
  global.Locale = "zh-CN";
  ASSERT_TRUE(SaveUIConfig(global_, global).ok());
  // Once the global file exists it alone counts: its appearance is empty and stays so, although
  // the vault file has one.
  EXPECT_EQ(LoadGlobalUIConfigForSave(global_, vault_), global);
}

TEST_F(UIConfigFileTest, SplitSaveWritesEachSideIntoItsOwnFile) {
  // The vault file holds legacy global sections; the split save keeps them
  // there untouched and writes the record's global sections to the global
  // file.
  UIConfig legacy = DefaultUIConfig();
  // Differs from the theme in the record saved below, so the test can tell a kept legacy value
  // from an overwritten one.
  legacy.Appearance.Theme = "nord";
  legacy.Keymap = {{"old", "Ctrl+O"}};
  ASSERT_TRUE(SaveUIConfig(vault_, legacy).ok());

  UIConfig cfg = Full();
  ASSERT_TRUE(SaveSplitUIConfig(global_, vault_, cfg).ok());
  UIConfig global = LoadUIConfig(global_);
  UIConfig vault = LoadUIConfig(vault_);

  UIConfig expected_global = DefaultUIConfig();
  // Only the global sections are copied onto the defaults. The comparison therefore also requires
  // that the global file holds default values for the graph, chat and the other vault sections.
  CopyGlobalSections(cfg, expected_global);
  EXPECT_EQ(global, expected_global);
  UIConfig expected_vault = legacy;
  // Starts from the legacy record, so the old theme and keymap must still be in the vault file
  // after the save, next to the new vault sections.
  CopyVaultSections(cfg, expected_vault);
  EXPECT_EQ(vault, expected_vault);
  // The legacy values left in the vault file do not show through, since the global file now exists
  // and supplies those sections.
  EXPECT_EQ(MergeUIConfigFiles(global_, vault_), cfg);

  // No vault open: only the global file.
  fs::remove(vault_);
  // The vault file was removed just before, so its absence afterwards shows that an empty vault
  // path creates nothing.
  ASSERT_TRUE(SaveSplitUIConfig(global_, "", DefaultUIConfig()).ok());
  EXPECT_FALSE(fs::exists(vault_));
  EXPECT_EQ(LoadUIConfig(global_), DefaultUIConfig());
}

// Both paths are looked up on every call, so the result follows the environment variable and the
// vault that are set at that moment.
UIConfig LoadMergedUIConfig() { return MergeUIConfigFiles(UIConfigPath(), VaultUIConfigPath()); }

TEST_F(UIConfigFileTest, TheDefaultPathsFollowTheConfigFolderAndTheCurrentVault) {
  ScopedEnv home("QEL_CONFIG_HOME", tmp_.Sub("config"));
  // Sets the current vault for the length of the test and clears it in the destructor, which also
  // runs when an ASSERT returns early. The current vault outlives the test otherwise and would
  // affect later ones.
  struct CurrentVaultFor {
    explicit CurrentVaultFor(const std::string& root) { SetupVault(root); }
    ~CurrentVaultFor() { SetupVault(""); }
  } current(tmp_.Sub("vault"));
  UIConfig vault = DefaultUIConfig();
  // One vault field and one global field, so the checks below exercise both sides.
  vault.Chat.Model = "m";
  vault.Appearance.Theme = "dark";
  ASSERT_TRUE(SaveUIConfig(vault_, vault).ok());
  EXPECT_EQ(LoadMergedUIConfig(), vault);
  EXPECT_EQ(LoadGlobalUIConfigForSave().Appearance.Theme, "dark");

  UIConfig cfg = LoadMergedUIConfig();
  cfg.Locale = "en-US";
  // The overload without paths must write to the same two files as the fixture's explicit paths.
  // The theme, read from the vault file until now, is then supplied by the new global file, and
  // the merged record stays the same.
  ASSERT_TRUE(SaveSplitUIConfig(cfg).ok());
  EXPECT_EQ(LoadUIConfig(global_).Locale, "en-US");
  EXPECT_EQ(LoadMergedUIConfig(), cfg);
}

// --- JSON ---------------------------------------------------------------------------

std::string Canonical(const std::string& json_text) { return nlohmann::ordered_json::parse(json_text).dump(); }

TEST(UIConfigJSONTest, EveryKeyIsPresentWithNullForAbsentListsAndCtrlEnter) {
  // All but three sections appear. keymap, layout and doc_view are missing because they are left
  // out of JSON too when empty, while desktop is present although the default YAML has no such
  // section. The doubles are expected as 0, not 0.0.
  const char* expected = R"({
    "locale": "",
    "graph": {"days": 0, "semantic": "auto", "merge": "0.93", "gravity": "0.22", "charge": "-140",
              "max_nodes": 500, "hidden": null},
    "appearance": {"theme": "", "font": "", "font_scale": 0, "toc": "", "locate_on_select": false,
                   "editor_toolbar": ""},
    "panes": {"sidebar": 0, "ai": 0, "toc": 0, "wb_library": 0, "raw_split": 0, "sticky_archive": 0},
    "views": {"wb_sections": "", "wb_heights": "", "mm_sections": "", "mm_heights": "", "sh_sections": "",
              "sh_heights": "", "wb_toolbar": "", "sticky_layout": "", "sticky_archive_open": "",
              "text_search": "", "text_search_tree": "", "doc_meta_collapsed": "", "recent_emoji": "",
              "recent_colors": "", "recent_bg_colors": "", "vault_hint": ""},
    "desktop": {"open_vault_in_new_window": false},
    "last_view": {"edit_path": "", "file": ""},
    "chat": {"open": false, "conversation_id": 0, "doc": "", "model": "", "ctrl_enter_send": null},
    "sidebar": {"expanded": null, "view": "", "visible": "", "sections": "", "section_vis": "",
                "section_heights": "", "activity_bar": ""},
    "sticky": {"toolbar": "", "lists": null, "list_order": null, "active": ""},
    "whiteboard": {"last": "", "expanded": null, "sidebar_open": "", "shapes_dock": ""},
    "mindmap": {"last": "", "expanded": null},
    "sheet": {"last": "", "expanded": null},
    "window": {"x": 0, "y": 0, "width": 0, "height": 0, "maximised": false}
  })";
  const std::string got = UIConfigToJSON(DefaultUIConfig());
  // Canonical parses the indented text into an ordered_json, which keeps the key order, and prints
  // it compactly. The expected text can thus be laid out for reading while the comparison still
  // covers order and spacing.
  EXPECT_EQ(got, Canonical(expected));  // compact, in this key order
}

// The fields that hold JSON stay texts in the reply, so their quotes are escaped and a client has
// to parse them a second time.
TEST(UIConfigJSONTest, FullRecordInKeyOrder) {
  const char* expected = R"({
    "locale": "en-US",
    "graph": {"days": 30, "semantic": "0.5", "merge": "off", "gravity": "auto", "charge": "-300",
              "max_nodes": 800, "hidden": ["ref", "sem"]},
    "appearance": {"theme": "dark", "font": "wenkai", "font_scale": 1.1, "toc": "on",
                   "locate_on_select": true, "editor_toolbar": "off"},
    "panes": {"sidebar": 240, "ai": 400, "toc": 200, "wb_library": 300, "raw_split": 42.5,
              "sticky_archive": 120},
    "views": {"wb_sections": "[\"a\",\"b\"]", "wb_heights": "{\"a\":120}", "mm_sections": "[]",
              "mm_heights": "{}", "sh_sections": "[1]", "sh_heights": "{\"x\":1}", "wb_toolbar": "on",
              "sticky_layout": "grid", "sticky_archive_open": "off", "text_search": "{\"case\":true}",
              "text_search_tree": "on", "doc_meta_collapsed": "off", "recent_emoji": "[\"😀\"]",
              "recent_colors": "[\"#ff0000\"]", "recent_bg_colors": "[\"#00ff00\"]", "vault_hint": "on"},
    "desktop": {"open_vault_in_new_window": true},
    "keymap": {"save": "Ctrl+S", "search": "Ctrl+Shift+F"},
    "last_view": {"edit_path": "personal/post/a.md", "file": "personal/attachments/files/x.pdf"},
    "layout": "{\"dock\":[]}",
    "chat": {"open": true, "conversation_id": 1234567890123, "doc": "personal/post/a.md",
             "model": "gpt-4o", "ctrl_enter_send": false},
    "sidebar": {"expanded": ["personal/post", "personal/post/notes"], "view": "search", "visible": "on",
                "sections": "[\"files\"]", "section_vis": "{\"files\":true}",
                "section_heights": "{\"files\":300}", "activity_bar": "[\"explorer\"]"},
    "sticky": {"toolbar": "on", "lists": ["Inbox", "Work"], "list_order": ["Work", "Inbox"],
               "active": "Work"},
    "whiteboard": {"last": "boards/plan.excalidraw.json", "expanded": ["boards"],
                   "sidebar_open": "{\"open\":true}", "shapes_dock": "{\"dock\":\"left\"}"},
    "mindmap": {"last": "maps/m.json", "expanded": ["maps"]},
    "sheet": {"last": "sheets/s.json", "expanded": null},
    "window": {"x": -10, "y": 20, "width": 1280, "height": 800, "maximised": true},
    "doc_view": {
      "personal/post/a.md": {"heading_folded": ["h-1", "h-2"], "toc_folded": ["t-1"], "raw": true,
                             "wide": true, "folded": [0, 3], "wrapped": [2]},
      "personal/post/b.md": {"raw": false, "wide": true}
    }
  })";
  EXPECT_EQ(UIConfigToJSON(Full()), Canonical(expected));
}

TEST(UIConfigJSONTest, TextsAreEscapedForHTML) {
  UIConfig c = DefaultUIConfig();
  c.Keymap["<b>"] = "Ctrl+&";
  const std::string got = UIConfigToJSON(c);
  EXPECT_NE(got.find(R"("keymap":{"\u003cb\u003e":"Ctrl+\u0026"})"), std::string::npos) << got;
}

}  // namespace
}  // namespace qel
