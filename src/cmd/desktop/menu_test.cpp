/*
 * Checks the desktop menu in two layers. The model tests build the item tree for a locale and
 * compare its labels, bindings, shortcut keys and zoom steps with literal tables and with the
 * page's own key map script. The shell tests replace the window system with lambdas that note what
 * they were asked in calls_ and menus_, then send commands, a language change and tray reports
 * through the shell. Work given to post waits in posted_ until Drain runs it, so a test can look
 * at the state on both sides of a queued step.
 */
#include "cmd/desktop/menu.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cmd/desktop/menu_test_util.h"
#include "cmd/desktop/window_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "controller/config.h"
#include "controller/setup.h"
#include "localize/catalog.h"

namespace qel {
namespace {

// Every label but separators, in menu order; a submenu's items indented.
std::vector<std::string> Labels(const MenuItem& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const MenuItem& item : menu.items) {
    if (item.separator) continue;
    out.push_back(indent + item.label);
    // The vector returned by the recursive call lives until this loop ends, so its strings can be
    // moved out. Each level adds two spaces, which puts "  Quit" under "File".
    for (std::string& sub : Labels(item, indent + "  ")) out.push_back(std::move(sub));
  }
  return out;
}

std::string LabelOf(const MenuItem& root, std::string_view action) {
  // A std::function because the lambda has to call itself by name. The return type is spelled out
  // since the body returns both a MenuItem pointer and nullptr, which could not be deduced as one
  // type.
  std::function<const MenuItem*(const MenuItem&)> find = [&](const MenuItem& m) -> const MenuItem* {
    for (const MenuItem& item : m.items) {
      if (item.action == action) return &item;
      if (const MenuItem* found = find(item)) return found;
    }
    return nullptr;
  };
  const MenuItem* item = find(root);
  return item != nullptr ? item->label : "<none>";
}

TEST(MenuModelTest, TheTableBindsTheItemsOfTheTreeInBothLanguages) {
  MenuItem root = BuildMenuTree("zh-CN");
  const std::vector<MenuBinding> bindings = PlatformMenuLocalizer(root);
  std::set<std::string_view> bound;
  for (const MenuBinding& b : bindings) bound.insert(b.key);
  // Rows of the table that this tree does not use. The check below works both ways: a listed row
  // that gains a binding fails just as an unlisted row without one does.
  const std::set<std::string_view> unbound_rows = {
      "desktop.menu.paste_and_match_style", "desktop.menu.speech",         "desktop.menu.start_speaking",
      "desktop.menu.stop_speaking",         "desktop.menu.open_developer_tools", "desktop.menu.bring_all_to_front",
      "desktop.menu.services",              "desktop.menu.hide_others",  "desktop.menu.show_all",
      "desktop.menu.about_orvel_razo",      "desktop.menu.hide_orvel_razo", "desktop.menu.quit_orvel_razo"};
  // The count keeps the loop below from passing over a shortened table; a row added to the table
  // has to be counted here and either bound or listed above.
  ASSERT_EQ(MenuLabelTable().size(), 35u);
  for (const MenuLabelRow& row : MenuLabelTable()) {
    EXPECT_EQ(bound.contains(row.key), !unbound_rows.contains(row.key)) << row.key;
    // The English text stands both in the row and in the catalogue, and the two must stay equal.
    EXPECT_EQ(catalog::Value(row.key, "en-US"), row.english) << row.key;
    EXPECT_FALSE(catalog::Value(row.key, "zh-CN").empty()) << row.key;
  }
  // "Zoom" binds the Window menu's item, not "Zoom In"; "Close" the window's.
  RelabelMenu(root, bindings, "zh_CN.UTF-8");
  // The locale given to RelabelMenu is in the POSIX spelling while the tree was built for "zh-CN";
  // the Chinese texts are expected all the same.
  EXPECT_EQ(LabelOf(root, "zoom"), "缩放");
  EXPECT_EQ(LabelOf(root, "zoom-in"), "放大");
  EXPECT_EQ(LabelOf(root, "close"), "关闭窗口");
  EXPECT_EQ(LabelOf(root, "select-all"), "全选");
  const std::vector<std::string> zh_tops = {"文件", "编辑", "视图", "仓库", "窗口", "帮助"};
  // The position of each top menu counts too: the vault menu at index 3 is what MenuShellTest
  // looks up by number.
  for (size_t i = 0; i < zh_tops.size(); ++i) EXPECT_EQ(root.items[i].label, zh_tops[i]);
  EXPECT_EQ(LabelOf(root, "manage-vaults"), "仓库管理…");

  // An English locale other than en-US has to end up with the English texts.
  MenuItem en = BuildMenuTree("en_GB");
  RelabelMenu(en, PlatformMenuLocalizer(en), "en_GB");
  const std::vector<std::string> want = {
      "File",   "  Quit",         "Edit",        "  Undo",    "  Redo",     "  Cut",
      "  Copy", "  Paste",        "  Delete",    "  Select All", "View",    "  Reload",
      "  Force Reload", "  Actual Size", "  Zoom In", "  Zoom Out", "  Toggle Full Screen", "Vault",
      "  Manage vaults…", "Window", "  Minimize", "  Zoom",   "  Close",    "Help",
      "  Learn More",
  };
  // Comparing the whole list fixes the order and the nesting as well as the wording.
  EXPECT_EQ(Labels(en), want);
  EXPECT_EQ(TrayMenuLabels("en-US").quit, "Quit");
  EXPECT_EQ(TrayMenuLabels("zh-CN").quit, "退出");
  EXPECT_EQ(TrayMenuLabels("en-US").toggle, "Show or Hide Window");
  EXPECT_EQ(TrayMenuLabels("zh-CN").toggle, "显示/隐藏窗口");
}

// The menu's keys in the page's notation ("<Primary><Shift>r" reads
// "Ctrl+Shift+R"), each with its item's action.
void MenuKeys(const MenuItem& menu, std::map<std::string, std::string>& out) {
  for (const MenuItem& item : menu.items) {
    // Submenus are walked first. Since the map is filled by assignment, a combination used twice
    // keeps the action written last.
    MenuKeys(item, out);
    if (item.accel.empty()) continue;
    std::string accel(item.accel), combo;
    // The order of these pairs, not the order in the accelerator, decides the order of the
    // modifiers, so Ctrl comes before Shift as in the page's notation. For "<Primary>q" the first
    // pass leaves "q" and the combination "Ctrl+", which ends as "Ctrl+Q".
    for (const auto& [gtk, page] : {std::pair<std::string, std::string>{"<Primary>", "Ctrl+"}, {"<Shift>", "Shift+"}}) {
      if (size_t at = accel.find(gtk); at != std::string::npos) {
        accel.erase(at, gtk.size());
        combo += page;
      }
    }
    // Only a single character is raised; a longer key name such as "F11" stays as written. The
    // cast is needed because toupper is undefined for negative char values.
    if (accel.size() == 1) accel[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(accel[0])));
    out[combo + accel] = std::string(item.action);
  }
}

TEST(MenuModelTest, NoMenuKeyIsOneThePageTakesForSomethingElse) {
  // The page's own bindings, as its key map sets them.
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/static/js/app/12-keymap.js");
  ASSERT_TRUE(in) << "12-keymap.js";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string js((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Matches the start of a row such as ["recent-vaults", "Ctrl+R", with the action in group 1 and
  // the combination in group 2. The re delimiter is needed because the pattern itself contains )"
  // which would end a plain raw string.
  const std::regex row(R"re(\["([a-z-]+)", "([^"]*)", ")re");
  std::map<std::string, std::string> page;  // combination -> action
  for (std::sregex_iterator it(js.begin(), js.end(), row), end; it != end; ++it) {
    // An action without a key has an empty combination and is skipped, or such rows would all land
    // on one entry.
    if (!(*it)[2].str().empty()) page[(*it)[2]] = (*it)[1];
  }
  // Guards against a pattern that no longer fits the script: with an empty map the loop below
  // would find no clash and pass. A missing key reads as an empty string and fails here.
  ASSERT_EQ(page["Ctrl+R"], "recent-vaults");

  std::map<std::string, std::string> menu;
  MenuKeys(BuildMenuTree("en-US"), menu);
  // The same guard for the menu's side.
  ASSERT_EQ(menu["Ctrl+Q"], "quit");
  // Where both take a key they mean the same: the page closes its tab (the
  // menu's Close acts only when the page has none) and goes full screen.
  const std::map<std::string, std::string> same = {{"close", "close-tab"}, {"toggle-full-screen", "toggle-fullscreen"}};
  // A combination found on both sides passes only if the menu's action is in the list above with
  // exactly the page's action beside it. A menu item moved to Ctrl+R would fail, as the page has
  // "recent-vaults" there.
  for (const auto& [combo, action] : menu) {
    auto taken = page.find(combo);
    if (taken == page.end()) continue;
    auto alike = same.find(action);
    EXPECT_TRUE(alike != same.end() && alike->second == taken->second)
        << combo << ": the menu's " << action << ", the page's " << taken->second;
  }
}

TEST(MenuModelTest, ZoomSteps) {
  // A start between two steps goes to a step in the direction asked, so 1.04 goes up to 1.1. At
  // the ends the value stays (3.0 up, 0.3 down), and a start outside the range comes back to its
  // nearer end: 7.0 down gives 3.0, 0.1 up gives 0.3.
  const struct {
    double from;
    int direction;
    double want;
  } cases[] = {{1.0, 1, 1.1}, {1.0, -1, 0.9}, {1.04, 1, 1.1}, {1.1, -1, 1.0}, {3.0, 1, 3.0},
               {0.3, -1, 0.3}, {7.0, -1, 3.0}, {0.1, 1, 0.3}, {1.249, 1, 1.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(NextZoomLevel(c.from, c.direction), c.want) << c.from;
}

// Sets up a shell over two fake windows. The lambdas keep the window's state in the fake itself,
// so a later command sees what an earlier one did, and write one line per request to calls_.
class MenuShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSystem& s = shell_.system;
    s.post = [this](std::function<void()> fn) { posted_.push_back(std::move(fn)); };
    s.quit = [this] { calls_.push_back("quit"); };
    // Read at the time of the call, so a test moves the focus by assigning active_.
    s.active_window = [this] { return active_; };
    s.is_visible = [](NativeWindow* w) { return w->visible; };
    s.hide = [this](NativeWindow* w) {
      w->visible = false;
      calls_.push_back(Name(w) + " hide");
    };
    s.present = [this](NativeWindow* w) {
      w->visible = true;
      calls_.push_back(Name(w) + " present");
    };
    s.minimise = [this](NativeWindow* w) { calls_.push_back(Name(w) + " minimise"); };
    s.close_main = [this](NativeWindow* w) { calls_.push_back(Name(w) + " close"); };
    s.editing_command = [this](NativeWindow* w, std::string_view c) { calls_.push_back(Name(w) + " " + std::string(c)); };
    s.reload = [this](NativeWindow* w, bool bypass) { calls_.push_back(Name(w) + (bypass ? " force-reload" : " reload")); };
    s.zoom = [](NativeWindow* w) { return w->zoom; };
    s.set_zoom = [this](NativeWindow* w, double z) {
      w->zoom = z;
      // to_string gives six decimals, so 1.1 becomes "1.100000" and its first four characters
      // "1.10".
      calls_.push_back(Name(w) + " zoom " + std::to_string(z).substr(0, 4));
    };
    s.is_fullscreen = [](NativeWindow* w) { return w->fullscreen; };
    s.is_maximised = [](NativeWindow* w) { return w->maximised; };
    s.set_maximised = [this](NativeWindow* w, bool on) {
      w->maximised = on;
      calls_.push_back(Name(w) + (on ? " maximise" : " restore"));
    };
    s.set_fullscreen = [this](NativeWindow* w, bool on) {
      w->fullscreen = on;
      calls_.push_back(Name(w) + (on ? " fullscreen" : " unfullscreen"));
    };
    s.run_script = [this](NativeWindow* w, const std::string& js) { calls_.push_back(Name(w) + " script " + js); };
    s.open_uri = [this](const std::string& url) {
      calls_.push_back("open " + url);
      // A default Error stands for success; a test sets open_error_ to make the opening fail.
      return open_error_;
    };
    s.set_app_menu = [this](const MenuItem& root) { menus_.push_back(root); };
    s.set_tray_menu = [this](const TrayLabels& l) { calls_.push_back("tray " + l.toggle + " | " + l.quit); };
  }
  std::string Name(NativeWindow* w) const { return w == &main_ ? "main" : "other"; }
  void Drain() {
    // The queue is taken out before it runs, so a function that posts again fills the next round
    // instead of changing the vector being walked.
    auto posted = std::move(posted_);
    posted_.clear();
    for (auto& fn : posted) fn();
  }

  // Declared ahead of config_, whose value is a folder inside it.
  ScopedTempDir tmp_{"qel_menu"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  // LC_ALL and LC_MESSAGES outrank LANG, so a value from the machine running the tests would hide
  // the one set below.
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  DesktopShell shell_;
  NativeWindow main_, other_;
  NativeWindow* active_ = nullptr;
  std::vector<std::function<void()>> posted_;
  std::vector<std::string> calls_;
  std::vector<MenuItem> menus_;
  Error open_error_;
};

TEST_F(MenuShellTest, ASavedLanguageRelabelsTheInstalledMenusAtOnce) {
  // Before the menu exists the language is only remembered.
  ApplyMenuLocale(shell_, "zh-CN");
  EXPECT_TRUE(menus_.empty());

  // No saved language: the system's.
  InstallVaultMenu(shell_);
  // An ASSERT, since the next lines index into the vector.
  ASSERT_EQ(menus_.size(), 1u);
  EXPECT_EQ(menus_[0].items[0].label, "File");
  EXPECT_EQ(menus_[0].items[3].label, "Vault");

  // The hook as the shell installs it: queued by the route, run on the
  // user-interface thread.
  LocaleChangedHook = [this](const std::string& locale) { RelabelNativeMenus(shell_, locale); };
  Request req;
  req.method = "POST";
  req.body = R"({"locale":"zh-CN"})";
  ASSERT_EQ(HandleSaveLocale(req).status, 200);
  // The hook is a global whose lambda holds this fixture, so it is taken out once the request is
  // done.
  LocaleChangedHook = nullptr;
  // Still the first menu: the route has only queued the relabelling.
  EXPECT_EQ(menus_.size(), 1u);
  // Set after the request and before Drain, so the tray line expected below depends on the state
  // at the time the queued work runs.
  shell_.tray_ready = true;
  Drain();
  ASSERT_EQ(menus_.size(), 2u);
  EXPECT_EQ(LabelOf(menus_[1], "quit"), "退出");
  EXPECT_EQ(menus_[1].items[3].label, "仓库");
  EXPECT_EQ(LabelOf(menus_[1], "manage-vaults"), "仓库管理…");
  EXPECT_EQ(calls_, std::vector<std::string>{"tray 显示/隐藏窗口 | 退出"});

  // A start with the saved language.
  DesktopShell again;
  // The copied functions still point at this fixture, so the second shell's menu also lands in
  // menus_. That shell was never told a language, and LANG is still English: the Chinese labels
  // can only come from the saved setting.
  again.system = shell_.system;
  InstallVaultMenu(again);
  EXPECT_EQ(menus_.back().items[1].label, "编辑");
  EXPECT_EQ(again.menu.locale, "zh-CN");
}

TEST_F(MenuShellTest, WhatTheItemsDo) {
  shell_.main_window = &main_;
  active_ = &main_;
  // The rows run in order on one window and build on each other: zoom goes 1.10, 1.00, 0.90 and
  // back to 1.00, the second kZoom undoes the first, and the tray toggle presents the window it
  // hid just before. A moved row changes what its neighbours must expect.
  const struct {
    MenuCommand command;
    std::vector<std::string> want;
  } cases[] = {
      {MenuCommand::kQuit, {"quit"}},
      {MenuCommand::kUndo, {"main Undo"}},
      {MenuCommand::kRedo, {"main Redo"}},
      {MenuCommand::kCut, {"main Cut"}},
      {MenuCommand::kCopy, {"main Copy"}},
      {MenuCommand::kPaste, {"main Paste"}},
      {MenuCommand::kDelete, {"main Delete"}},
      {MenuCommand::kSelectAll, {"main SelectAll"}},
      {MenuCommand::kReload, {"main reload"}},
      {MenuCommand::kForceReload, {"main force-reload"}},
      {MenuCommand::kZoomIn, {"main zoom 1.10"}},
      {MenuCommand::kZoomOut, {"main zoom 1.00"}},
      {MenuCommand::kZoomOut, {"main zoom 0.90"}},
      {MenuCommand::kActualSize, {"main zoom 1.00"}},
      {MenuCommand::kZoom, {"main maximise"}},
      {MenuCommand::kZoom, {"main restore"}},
      {MenuCommand::kToggleFullScreen, {"main fullscreen"}},
      {MenuCommand::kZoom, {}},  // full screen stays
      {MenuCommand::kToggleFullScreen, {"main unfullscreen"}},
      {MenuCommand::kMinimize, {"main minimise"}},
      {MenuCommand::kClose, {"main close"}},
      {MenuCommand::kManageVaults, {"main present", "main script window.qelVaultCommand?.(\"manage\")"}},
      {MenuCommand::kLearnMore, {"open https://orvelrazo.com"}},
      {MenuCommand::kToggleMainWindow, {"main hide"}},
      {MenuCommand::kToggleMainWindow, {"main present"}},
      {MenuCommand::kTrayQuit, {"main hide", "quit"}},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so an expected list holds what this one command did, in order.
    calls_.clear();
    RunMenuCommand(shell_, c.command);
    EXPECT_EQ(calls_, c.want) << static_cast<int>(c.command);
  }

  // The focused window is the one acted on; only the main window's close
  // is the shell's; with no window of ours focused, nothing.
  active_ = &other_;
  calls_.clear();
  RunMenuCommand(shell_, MenuCommand::kCopy);
  RunMenuCommand(shell_, MenuCommand::kClose);
  // Both commands wrote to the same list, so the single entry shows that closing the other window
  // asked nothing of the shell.
  EXPECT_EQ(calls_, std::vector<std::string>{"other Copy"});
  active_ = nullptr;
  calls_.clear();
  for (MenuCommand c : {MenuCommand::kPaste, MenuCommand::kReload, MenuCommand::kMinimize, MenuCommand::kClose}) {
    RunMenuCommand(shell_, c);
  }
  EXPECT_TRUE(calls_.empty());

  // Learn More that cannot open the browser is logged.
  open_error_ = Error::New("no handler");
  // Capture starts right before the command, so the one line counted below is its own.
  ScopedLogCapture log;
  RunMenuCommand(shell_, MenuCommand::kLearnMore);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("desktop: open official website: no handler"), std::string::npos);

  // Without a main window the vault and tray items do nothing but quit.
  shell_.main_window = nullptr;
  calls_.clear();
  RunMenuCommand(shell_, MenuCommand::kManageVaults);
  RunMenuCommand(shell_, MenuCommand::kToggleMainWindow);
  RunMenuCommand(shell_, MenuCommand::kTrayQuit);
  // The tray's quit normally hides the window first; with none it goes straight to quitting.
  EXPECT_EQ(calls_, std::vector<std::string>{"quit"});
}

TEST_F(MenuShellTest, TheTrayGoingAwayBringsAHiddenWindowBack) {
  shell_.main_window = &main_;
  SetTrayHostPresent(shell_, true);
  EXPECT_TRUE(shell_.tray_shown);
  // Hidden in the tray, then the tray goes: shown again, once.
  main_.visible = false;
  SetTrayHostPresent(shell_, false);
  // A repeated report must not present the window again: one entry in calls_, not two.
  SetTrayHostPresent(shell_, false);
  EXPECT_FALSE(shell_.tray_shown);
  EXPECT_EQ(calls_, std::vector<std::string>{"main present"});
  // A window on the screen is left as it is.
  calls_.clear();
  // The window is visible here because the fake's present, called above, marked it so.
  SetTrayHostPresent(shell_, true);
  SetTrayHostPresent(shell_, false);
  EXPECT_TRUE(calls_.empty());
  // Before the window exists only the flag changes.
  shell_.main_window = nullptr;
  SetTrayHostPresent(shell_, true);
  SetTrayHostPresent(shell_, false);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace qel
