// The preferences' observable output held against a recorded fixture: for a
// set of stored files (good, odd and broken) the decoded record's YAML and
// JSON, and for a set of update bodies (good values and bad ones that the
// checks drop, clamp or refuse) the files and the reply they lead to. The
// fixture was written by the code before the field table drove these
// paths; any byte that moves is a change of the stored files or the replies.
//
// To record the fixture again after an intended change of output:
//   QEL_UICONFIG_GOLDEN_WRITE=1 qel_tests --gtest_filter='UIConfigGolden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/uiconfig.h"
#include "service/uiconfig_normalize.h"

namespace qel {
namespace uiconfig_golden {

// The vault path rule stand-in: refuses absolute paths and "..", turns "\"
// into "/" and drops a trailing "/".
Result<std::string> RelPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.empty() || s[0] == '/' || s.find("..") != std::string::npos) return Error::New("Illegal path: " + s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Stored files: each is decoded, then written out again both ways.
std::vector<std::string> Files() {
  return {
    "",
    "# only a comment\n",
    R"(locale: en-US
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
    "on": "yes"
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
        - 待办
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
)",
    // Other spacing, flow forms and yaml.v3's lenient readings.
    R"(graph: {days: 7.9, merge: ~, max_nodes: 0x64, hidden: [ref, ~, co], semantic: 0.45}
appearance:
  locate_on_select: yes
  font_scale: 1
  theme: 'it''s'
panes: {sidebar: 1_000, raw_split: 1e6, ai: -0, toc: 0o17, wb_library: 017}
chat:
  open: "on"
  ctrl_enter_send: ~
  conversation_id: 9007199254740993
  model: "qwen2.5:7b"
window: {x: -3, maximised: Off, width: 2.5}
keymap:
  "": empty
  a: ~
  tab: "\t"
  long: "two\nlines"
doc_view:
  a.md: ~
  b.md: {}
  c.md: {raw: y, folded: [1, ~, 2], heading_folded: ["", x]}
sticky:
  lists: ~
  active: "123"
unknown_section:
  whatever: [1, 2]
)",
    // Nulls over the defaults and scalars that need quotes when written.
    R"(graph: ~
appearance: ~
views:
  wb_sections: "null"
  wb_heights: "~"
  mm_sections: "true"
  mm_heights: "0.93"
  sh_sections: "- x"
  sh_heights: "a: b"
  wb_toolbar: "#x"
  sticky_layout: "2024-01-02"
  sticky_archive_open: "12:30"
  text_search: " lead"
  text_search_tree: "trail "
  doc_meta_collapsed: "<<"
  recent_emoji: "nel\u0085 bom\uFEFF"
  recent_colors: "esc\e del\x7F"
  recent_bg_colors: "'q"
  vault_hint: "OFF"
last_view: {edit_path: "...", file: "---x"}
layout: "{\"a\": [1, 2]}"
sidebar: {expanded: [], view: "@x", visible: "`x"}
whiteboard: {last: "%x", expanded: ["!x", "&x", "*x"], sidebar_open: "|", shapes_dock: ">x"}
mindmap: {last: "?x", expanded: [":x"]}
sheet: {last: ",", expanded: ["[1,2]", "{a}"]}
panes: {raw_split: .nan, sticky_archive: 1.9}
)",
    // Keys too long for the simple form.
    "keymap:\n    ? " + std::string(200, 'k') + "\n    : Ctrl+K\n" + "doc_view:\n    " + std::string(128, 'a') +
        ":\n        raw: true\n    ? personal/" + std::string(300, 'p') + ".md\n    :\n        wide: true\n",
    // Files that do not decode.
    "locale: en-US\ngraph: [\n",
    "- a\n- b\n",
    "locale: en-US\ngraph: 5\n",
    "graph:\n    days: \"7\"\n",
    "graph:\n    days: 1e30\n",
    "graph:\n    hidden: ref\n",
    "appearance:\n    locate_on_select: \"true\"\n",
    "appearance:\n    font_scale: big\n",
    "chat:\n    ctrl_enter_send: 1\n",
    "keymap: [a]\n",
    "doc_view:\n    a.md:\n        folded: [x]\n",
    "doc_view:\n    a.md: 5\n",
    "views:\n    vault_hint: [on]\n",
    "window:\n    x: abc\n",
    "sticky:\n    lists: {a: 1}\n",
    "graph:\n    days: 1\n    days: 2\n",
    "keymap:\n    a: x\n    a: y\n",
    "unknown: 1\nunknown: 2\n",
  };
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Update bodies, each applied to the stored records named first.
struct Update {
  bool rich;  // over the rich files above, else over the defaults
  std::string body;
};

std::vector<Update> Updates() {
  const std::string json4096 = "\"" + Repeat('x', 4094) + "\"";
  const std::string json4097 = "\"" + Repeat('x', 4095) + "\"";
  std::string many_keys = R"({"keymap": {)";
  for (int i = 0; i < 210; ++i) many_keys += (i ? "," : "") + ("\"a" + std::to_string(1000 + i) + "\": \"K" + std::to_string(i) + "\"");
  many_keys += "}}";
  std::string many_lists = R"({"sticky": {"lists": [)";
  for (int i = 0; i < 210; ++i) many_lists += (i ? "," : "") + ("\"L" + std::to_string(i) + "\"");
  many_lists += "]}}";
  return {
      {true, "{}"},
      {false, "{}"},
      {true, R"({"appearance": {"theme": "solarized", "font": "wenkai"}})"},
      {true, R"({"appearance": {"theme": "waterleaf", "font": "kuaile", "font_scale": 1.25, "toc": "on",
                 "locate_on_select": true, "editor_toolbar": "off"}})"},
      {true, R"({"appearance": {"theme": "Dark", "font": "Auto", "font_scale": 0.84, "toc": "ON", "editor_toolbar": "yes"}})"},
      {false, R"({"appearance": {"font_scale": 1.2500001}, "locale": "zh-CN"})"},
      {true, R"({"locale": "en"})"},
      {true, R"({"locale": "en", "graph": {"days": 7}, "panes": {"ai": 500}})"},
      {true, R"({"locale": "en-US", "desktop": {}, "keymap": {}})"},
      {true, R"({"panes": {"sidebar": 100, "ai": 0, "raw_split": 95}})"},
      {true, R"({"panes": {"sidebar": 561, "ai": 761, "toc": 521, "wb_library": 561, "raw_split": 80.5, "sticky_archive": 2001}})"},
      {false, R"({"panes": {"sidebar": -5, "ai": 1, "toc": 1, "wb_library": 1, "raw_split": 0.5, "sticky_archive": 1}})"},
      {false, R"({"panes": {"raw_split": 33.3, "sidebar": 400}})"},
      {true, R"({"views": {"wb_sections": "[1,", "wb_heights": "{\"a\":1}", "mm_sections": ")" + json4096 +
                 R"(", "mm_heights": ")" + json4097 + R"(", "wb_toolbar": "maybe", "sticky_layout": "free",
                 "sticky_archive_open": "off", "text_search_tree": "On", "vault_hint": "off"}})"},
      {false, R"({"views": {"wb_sections": "[]", "wb_heights": "[]", "mm_sections": "[]", "mm_heights": "[]",
                 "sh_sections": "[]", "sh_heights": "[]", "wb_toolbar": "off", "sticky_layout": "grid",
                 "sticky_archive_open": "on", "text_search": "{}", "text_search_tree": "off",
                 "doc_meta_collapsed": "on", "recent_emoji": "[]", "recent_colors": "[]",
                 "recent_bg_colors": "[]", "vault_hint": "off"}})"},
      {false, R"({"views": {"wb_sections": "on", "wb_toolbar": "[]", "sticky_layout": "list", "text_search": "on",
                 "recent_colors": "", "vault_hint": "{}"}})"},
      {true, R"({"desktop": {"open_vault_in_new_window": false}})"},
      {false, R"({"desktop": {"open_vault_in_new_window": true}})"},
      {true, R"({"keymap": {"  save ": " Ctrl+S\t", "empty": "   ", "": "Ctrl+X", ")" + Repeat('n', 64) + R"(": ")" +
                 Repeat('k', 64) + R"(", ")" + Repeat('n', 65) + R"(": "Ctrl+L", "long": ")" + Repeat('k', 65) +
                 R"(", "nul": null}})"},
      {false, many_keys},
      {true, R"({"keymap": {" ": " "}})"},
      {true, R"({"graph": {"days": 3, "semantic": "0.95", "merge": "off", "max_nodes": 5000}})"},
      {false, R"({"graph": {"days": 365, "semantic": " 0.90 ", "merge": "0.98", "gravity": "1.0", "charge": "0", "max_nodes": 2000}})"},
      {false, R"({"graph": {"days": 6, "semantic": "0.29", "merge": "0.981", "gravity": "-0.1", "charge": "-2001", "max_nodes": 9}})"},
      {false, R"({"graph": {"semantic": "5e-1", "merge": "+0.9", "gravity": ".5", "charge": "-1e3", "max_nodes": 10, "days": 7}})"},
      {false, R"({"graph": {"semantic": "off", "merge": "OFF", "gravity": "nan", "charge": "-inf"}})"},
      {false, R"({"graph": {"semantic": "0.5x", "merge": "0x0.9p0", "gravity": "+-0.5", "charge": "1,5", "days": -7}})"},
      {true, R"({"graph": {"hidden": ["co", " ref ", "sem", "co", "bogus", "REF", "cotag", null]}})"},
      {true, R"({"last_view": {"edit_path": "a\\b.md", "file": "../x.pdf"}})"},
      {true, R"({"last_view": {"edit_path": "/abs.md"}})"},
      {true, R"({"layout": "{\"dock\":[1]}"})"},
      {true, R"({"layout": "not json"})"},
      {true, R"({"layout": ""})"},
      {true, R"({"chat": {"open": true, "conversation_id": -4, "doc": "x/../y.md", "model": " auto ", "ctrl_enter_send": true}})"},
      {true, R"({"chat": {"conversation_id": 77, "doc": "notes\\a.md", "model": "  gpt-4o-mini  "}})"},
      {false, R"({"chat": {"model": ")" + Repeat('m', 101) + R"("}})"},
      {false, R"({"chat": {"model": ")" + Repeat('m', 100) + R"(", "ctrl_enter_send": null}})"},
      {true, R"({"sidebar": {"expanded": ["a/", "", "/b", "c\\d", "..", null], "view": "sheet", "visible": "maybe",
                 "sections": "[1]", "section_vis": "{", "section_heights": ")" + json4097 + R"(", "activity_bar": "[]"}})"},
      {true, R"({"sidebar": {"view": "files", "visible": "off"}})"},
      {true, R"({"sticky": {"lists": []}})"},
      {true, R"({"sticky": {"active": "  ", "toolbar": "maybe"}})"},
      {true, R"({"sticky": {"toolbar": "off", "list_order": [" a ", "a", "", "b", ")" + Repeat('z', 90) +
                 R"("], "active": "  )" + Repeat('y', 85) + R"( "}})"},
      {false, R"({"sticky": {"lists": ["一二三", " 中文名字 "], "active": "中文"}})"},
      {false, many_lists},
      {true, R"({"whiteboard": {"last": "../x.json"}, "mindmap": {"expanded": ["m/", "/x"]}, "sheet": {"last": "s\\t.json"}})"},
      {true, R"({"whiteboard": {"sidebar_open": "{", "shapes_dock": "[1]", "expanded": []}})"},
      {true, R"({"whiteboard": {"sidebar_open": "", "shapes_dock": ")" + json4097 + R"("}, "mindmap": {}, "sheet": {"last": ""}})"},
      {true, R"({"mindmap": {"sidebar_open": "{}", "last": "n.json"}})"},
      {true, R"({"doc_view": {"path": "personal/post/b.md", "raw": false, "wide": false}})"},
      {true, R"({"doc_view": {"path": "personal/post/a.md", "raw": false, "wide": false}})"},
      {true, R"({"doc_view": {"path": "new\\c.md", "raw": true}})"},
      {true, R"({"doc_view": {"path": "../c.md", "raw": true}})"},
      {true, R"({"doc_view": {"path": "", "raw": true}})"},
      {true, R"({"doc_folds": {"path": "personal/post/b.md", "folded": [3, 3, 250, -1, 5, null, 199, 200]}})"},
      {true, R"({"doc_wraps": {"path": "personal/post/a.md", "wrapped": []}})"},
      {true, R"({"doc_wraps": {"path": "d.md", "wrapped": [9, 0, 9]}})"},
      {true, R"({"doc_heading_folds": {"path": "personal/post/a.md", "folded": ["", "h", "h", ")" + Repeat('h', 4097) +
                 R"(", null]}, "doc_toc_folds": {"path": "personal/post/a.md", "folded": ["t-2"]}})"},
      {true, R"({"doc_toc_folds": {"path": "personal/post/a.md", "folded": []}, "doc_heading_folds": {"path": "personal/post/a.md", "folded": []},
                 "doc_folds": {"path": "personal/post/a.md", "folded": []}, "doc_wraps": {"path": "personal/post/a.md", "wrapped": []},
                 "doc_view": {"path": "personal/post/a.md"}})"},
      {true, R"({"window": {"x": 5}, "unknown": [1], "graph": null, "appearance": null})"},
      {true, R"({"appearance": {"theme": "nord"}, "graph": {"days": 14}, "sticky": {"active": "Inbox"}, "locale": "zh-CN"})"},
      // Bodies of the wrong shape.
      {true, ""},
      {true, "[]"},
      {true, "{"},
      {true, R"({"appearance": []})"},
      {true, R"({"appearance": {"font_scale": "1.1"}})"},
      {true, R"({"panes": {"ai": 400.5}})"},
      {true, R"({"panes": {"ai": 1e2}})"},
      {true, R"({"panes": {"ai": 9223372036854775808}})"},
      {true, R"({"locale": 5})"},
      {true, R"({"graph": {"hidden": "ref"}})"},
      {true, R"({"graph": {"semantic": 0.5}})"},
      {true, R"({"chat": {"open": "true"}})"},
      {true, R"({"chat": {"ctrl_enter_send": 1}})"},
      {true, R"({"keymap": {"a": 1}})"},
      {true, R"({"keymap": []})"},
      {true, R"({"sticky": {"lists": [1]}})"},
      {true, R"({"whiteboard": {"last": 5}})"},
      {true, R"({"doc_folds": {"path": "a.md", "folded": ["1"]}})"},
      {true, R"({"doc_folds": {"path": "a.md", "folded": 1}})"},
      {true, R"({"doc_view": {"path": 1}})"},
      {true, R"({"layout": {}})"},
  };
}

// The rich stored records: the third file above for both sides.
UIConfig Rich() { return *DecodeUIConfigYAML(Files()[2]); }

std::string Record() {
  std::ostringstream out;
  for (const std::string& file : Files()) {
    out << "=== file\n" << file << "--- decoded\n";
    Result<UIConfig> cfg = DecodeUIConfigYAML(file);
    if (!cfg.ok()) {
      out << "error: " << cfg.error().message() << "\n";
      continue;
    }
    out << EncodeUIConfigYAML(*cfg) << "--- json\n" << UIConfigToJSON(*cfg) << "\n";
  }
  for (const Update& u : Updates()) {
    out << "=== update " << (u.rich ? "rich" : "defaults") << "\n" << u.body << "\n";
    Result<UIConfigUpdate> up = ParseUIConfigUpdate(u.body);
    if (!up.ok()) {
      out << "--- refused: " << up.error().message() << "\n";
      continue;
    }
    UIConfig global = u.rich ? Rich() : DefaultUIConfig();
    UIConfig vault = global;
    if (up->HasGlobalPart()) {
      if (Error err = ApplyGlobalUpdate(global, *up)) {
        out << "--- refused: " << err.message() << "\n";
        continue;
      }
      out << "--- global\n" << EncodeUIConfigYAML(global);
    }
    if (up->HasVaultPart()) {
      ApplyVaultUpdate(vault, *up, RelPath);
      out << "--- vault\n" << EncodeUIConfigYAML(vault);
    }
    CopyGlobalSections(global, vault);
    out << "--- reply\n" << UIConfigToJSON(vault) << "\n";
  }
  return out.str();
}

TEST(UIConfigGoldenTest, FilesAndUpdatesGiveTheRecordedBytes) {
  const std::string fixture = std::string(QEL_SOURCE_DIR) + "/src/service/testdata/uiconfig_golden.txt";
  const std::string got = Record();
  if (std::getenv("QEL_UICONFIG_GOLDEN_WRITE")) {
    std::ofstream(fixture, std::ios::binary) << got;
    GTEST_SKIP() << "fixture written: " << fixture;
  }
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << fixture;
  const std::string want((std::istreambuf_iterator<char>(in)), {});
  if (got == want) return;
  // Point at the first case that differs rather than dumping both texts.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t start = want.rfind("=== ", at);
  const size_t case_start = start == std::string::npos ? 0 : start;
  FAIL() << "output differs at byte " << at << " in the case\n"
         << want.substr(case_start, want.find("\n=== ", at) - case_start) << "\n--- got from there\n"
         << got.substr(case_start, got.find("\n=== ", at) - case_start);
}

}  // namespace uiconfig_golden
}  // namespace qel
