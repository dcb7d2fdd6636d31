/*
 * Sends requests for the window, pop-out and outside-link routes through the router and compares
 * the status, body and log lines with what was done to the fake windows. Each test starts without
 * a main window; OpenWindow() sets the application flag and the window pointer, and pop-outs also
 * need a prefix that the test itself sets. The fake `run` calls its function directly, so effects
 * can be checked as soon as Call() returns. A window's `calls` shows both that an action reached
 * it and that a refused one did not.
 */
#include "cmd/desktop/window_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/desktop/window_fake.h"
#include "common/logger.h"
#include "router/router.h"

namespace qel {

namespace {

class WindowRoutesTest : public DesktopRoutesTest {
 protected:
  // The routes hold a reference to `shell_`, which must outlive the router; the fixture declares
  // `shell_` before `router_`, so it is destroyed after it.
  void SetUp() override { RegisterDesktopWindowRoutes(*router_, shell_); }
};

TEST_F(WindowRoutesTest, BeforeTheWindowExists) {
  ScopedLogCapture cap;
  EXPECT_EQ(Call("POST", "/api/desktop/window/focus").status, 503);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].find("focus request arrived before the main window was created"), std::string::npos);

  Response res = Call("POST", "/api/desktop/window/toggle-maximise");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), nlohmann::json({{"maximised", false}}));
  res = Call("GET", "/api/desktop/window/state");
  // The text can be compared exactly because State builds an ordered_json, which keeps the keys in
  // the order they were set.
  EXPECT_EQ(res.body, R"({"maximised":false,"pinned":false,"fullscreen":false})");
  res = Call("POST", "/api/desktop/window/toggle-pin");
  EXPECT_EQ(Body(res), nlohmann::json({{"pinned", false}}));
  // The handler returns before it flips the flag, so a pin asked for too early is not remembered
  // for the window made later.
  EXPECT_FALSE(shell_.pinned);
  for (const char* path : {"minimise", "close", "start-drag", "start-resize?edge=n-resize", "refresh-title"}) {
    res = Call("POST", std::string("/api/desktop/window/") + path);
    EXPECT_EQ(res.status, 204) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  // The URL is a valid one, so the body check passes and the 503 comes from the application flag
  // tested after it; a bad URL would get 400 even here.
  EXPECT_EQ(Call("POST", "/api/desktop/open-external", R"({"url":"https://example.org/"})").status, 503);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(WindowRoutesTest, TheGateHoldsButNoVaultIsNeeded) {
  OpenWindow();
  // Without the cookie the request stops at the gate: 403, and the handler never touches the
  // window.
  Response res = Call("POST", "/api/desktop/window/minimise", "", /*with_token=*/false);
  EXPECT_EQ(res.status, 403);
  EXPECT_TRUE(window_.calls.empty());
  // No vault is open in this test: the /api guards would answer 428.
  EXPECT_EQ(Call("POST", "/api/desktop/window/minimise").status, 204);
  EXPECT_EQ(window_.calls, std::vector<std::string>{"minimise"});
}

TEST_F(WindowRoutesTest, MaximiseAndState) {
  OpenWindow();
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise")), nlohmann::json({{"maximised", true}}));
  EXPECT_EQ(Call("GET", "/api/desktop/window/state").body, R"({"maximised":true,"pinned":false,"fullscreen":false})");
  // The fake stores the flag the first toggle set, so the second reads true and asks for false.
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise")), nlohmann::json({{"maximised", false}}));
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"maximise", "unmaximise"}));

  // Full screen: left as it is, its state reported.
  window_.calls.clear();
  window_.fullscreen = true;
  window_.maximised = true;
  // The handler reads the maximised flag before it gives up on a full-screen window, so the reply
  // is the real state, true, and not the initial false.
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise")), nlohmann::json({{"maximised", true}}));
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_EQ(Call("GET", "/api/desktop/window/state").body, R"({"maximised":true,"pinned":false,"fullscreen":true})");

  // A pop-out that does not exist is no window.
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise?popout=ai")),
            nlohmann::json({{"maximised", false}}));
  EXPECT_EQ(Call("GET", "/api/desktop/window/state?popout=ai").body,
            R"({"maximised":false,"pinned":false,"fullscreen":false})");
}

TEST_F(WindowRoutesTest, PinAppliesToTheMainWindowFromAnyPage) {
  OpenWindow();
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-pin")), nlohmann::json({{"pinned", true}}));
  EXPECT_TRUE(window_.above);
  // The pin is read from the shell and the other two flags from the addressed window. With no
  // pop-out `x` those two keep their initial false while the pin still shows true.
  EXPECT_EQ(Call("GET", "/api/desktop/window/state?popout=x").body,
            R"({"maximised":false,"pinned":true,"fullscreen":false})");
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-pin?popout=x")), nlohmann::json({{"pinned", false}}));
  EXPECT_FALSE(window_.above);
}

TEST_F(WindowRoutesTest, ActionsReachTheAddressedWindow) {
  OpenWindow();
  ScopedLogCapture cap;
  struct Case {
    std::string path;
    std::vector<std::string> calls;
  };
  // The digits are the integer values of WindowEdge, which the fake prints: clockwise from the top
  // edge, 0 to 7. Reordering the enum breaks these rows. The last row also shows that an unknown
  // pop-out never falls back to the main window, which would have recorded a "close".
  const std::vector<Case> cases = {
      {"focus", {"present"}},
      {"close", {"close"}},
      {"minimise", {"minimise"}},
      {"start-drag", {"move"}},
      {"start-resize?edge=n-resize", {"resize 0"}},
      {"start-resize?edge=ne-resize", {"resize 1"}},
      {"start-resize?edge=e-resize", {"resize 2"}},
      {"start-resize?edge=se-resize", {"resize 3"}},
      {"start-resize?edge=s-resize", {"resize 4"}},
      {"start-resize?edge=sw-resize", {"resize 5"}},
      {"start-resize?edge=w-resize", {"resize 6"}},
      {"start-resize?edge=nw-resize", {"resize 7"}},
      // Not an edge, or a pop-out that does not exist: nothing.
      {"start-resize?edge=top", {}},
      {"start-resize?edge=N-RESIZE", {}},
      {"start-resize", {}},
      {"start-drag?popout=doc:a.md", {}},
      {"close?popout=ai", {}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the comparison below is exact: an extra call fails as well as a
    // missing one.
    window_.calls.clear();
    Response res = Call("POST", "/api/desktop/window/" + c.path);
    EXPECT_EQ(res.status, 204) << c.path;
    EXPECT_EQ(window_.calls, c.calls) << c.path;
  }
  bool logged = false;
  for (const std::string& line : cap.Lines())
    logged |= line.find("main window focused by external request") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(WindowRoutesTest, QuittingReleasesTheRequest) {
  OpenWindow();
  // The fake `run` now returns false without calling its function. The handlers must still answer,
  // with their initial values, and leave the window alone.
  quitting_ = true;
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise")), nlohmann::json({{"maximised", false}}));
  EXPECT_EQ(Call("POST", "/api/desktop/window/close").status, 204);
  EXPECT_TRUE(window_.calls.empty());
}

TEST_F(WindowRoutesTest, OpenExternal) {
  OpenWindow();
  struct Case {
    std::string body;
    int status;
  };
  // The javascript row needs the `x` delimiter: its text contains `)"`, which would end a plain
  // raw string early.
  const std::vector<Case> cases = {
      {R"({"url":"https://example.org/a?b=c#d"})", 204},
      {R"({"url":"HTTP://Example.org"})", 204},
      {R"({"url":"mailto:someone@example.org"})", 204},
      {R"({"url":"file:///etc/passwd"})", 400},
      {R"x({"url":"javascript:alert(1)"})x", 400},
      {R"({"url":"xdg-open:x"})", 400},
      {R"({"url":"--help"})", 400},
      {R"({"url":"http:/no-host"})", 400},
      {R"({"url":"https://exa mple.org"})", 400},
      {R"({"url":""})", 400},
      {R"({"url":7})", 400},
      {R"({})", 400},
      {R"(["https://example.org"])", 400},
      {"not json", 400},
  };
  for (const Case& c : cases) {
    opened_.clear();
    Response res = Call("POST", "/api/desktop/open-external", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, "") << c.body;
    // A refused URL must not reach the opener at all, so the count is checked along with the
    // status.
    EXPECT_EQ(opened_.size(), c.status == 204 ? 1u : 0u) << c.body;
  }
  // The capture starts after the table, so the one line counted below belongs to the failing
  // opener.
  ScopedLogCapture cap;
  open_error_ = Error::New("no handler");
  EXPECT_EQ(Call("POST", "/api/desktop/open-external", R"({"url":"https://example.org/"})").status, 500);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].find("desktop: open external url https://example.org/: no handler"), std::string::npos);
}

TEST_F(WindowRoutesTest, PopoutsOneWindowPerIdInACascade) {
  // The two 503s have different causes: first the application flag is unset, then the flag is set
  // but the prefix pointer is still null.
  EXPECT_EQ(Call("POST", "/api/desktop/popout", R"({"id":"mindmap:plans"})").status, 503);
  OpenWindow();
  EXPECT_EQ(Call("POST", "/api/desktop/popout", R"({"id":"mindmap:plans"})").status, 503);  // no prefix yet
  const std::string prefix = "http://127.0.0.1:9/?token=" + kToken + "&popout=";
  shell_.popout_prefix = &prefix;
  // Each body fails before the cascade counter is touched, so the first pop-out made below still
  // counts as number 1.
  for (const char* bad : {"", "[]", R"({"id":""})", R"({"title":"x"})", R"({"id":7})", R"({"id":"a","x":1.5})",
                          R"({"id":"a","x":"1"})"}) {
    EXPECT_EQ(Call("POST", "/api/desktop/popout", bad).status, 400) << bad;
  }
  EXPECT_TRUE(popouts_.empty());

  // Without a place: six places of a cascade, then the first again.
  const std::vector<std::pair<int, int>> cascade = {{194, 154}, {228, 188}, {262, 222}, {296, 256},
                                                    {330, 290}, {160, 120}, {194, 154}};
  // The counter is raised before use: pop-out 1 opens at 160 + 34 = 194, 120 + 34 = 154. The sixth
  // gives 6 % 6 = 0 and so (160, 120), and the seventh is back at (194, 154).
  for (size_t i = 0; i < cascade.size(); ++i) {
    const std::string id = "sheet:q" + std::to_string(i);
    EXPECT_EQ(Call("POST", "/api/desktop/popout", R"({"id":")" + id + R"("})").status, 204);
    ASSERT_EQ(popouts_.size(), i + 1);
    EXPECT_EQ(std::make_pair(popouts_.back().spec.x, popouts_.back().spec.y), cascade[i]) << i;
  }
  // A place given is taken, and counts nothing.
  EXPECT_EQ(Call("POST", "/api/desktop/popout", R"({"id":"whiteboard:a b/c&d","title":"c&d","x":-40,"y":12})").status,
            204);
  // `popouts_` is a deque, so adding windows at the end leaves this reference, and the pointers in
  // the shell's table, valid.
  const NativeWindow& placed = popouts_.back();
  EXPECT_EQ(std::make_pair(placed.spec.x, placed.spec.y), std::make_pair(-40, 12));
  // In the id, ":" "/" and "&" are percent-encoded and the space becomes "+", so the "&" cannot
  // start another query parameter. The title keeps its "&" as it is.
  EXPECT_EQ(placed.spec.url, prefix + "whiteboard%3Aa+b%2Fc%26d");
  EXPECT_EQ(placed.spec.title, "c&d — Orvel Razo");  // no vault open here
  EXPECT_EQ(Call("POST", "/api/desktop/popout", R"({"id":"sheet:next"})").status, 204);
  // Seven were counted before the placed one, so this is number 8: 8 % 6 = 2, which gives (228,
  // 188), the second entry. Had the placed one counted, it would be the third.
  EXPECT_EQ(std::make_pair(popouts_.back().spec.x, popouts_.back().spec.y), cascade[1]);

  // The same id again: that window comes forward, none is made.
  const size_t made = popouts_.size();
  EXPECT_EQ(Call("POST", "/api/desktop/popout", R"({"id":"sheet:q0","title":"again"})").status, 204);
  EXPECT_EQ(popouts_.size(), made);
  // The look-up succeeds before anything is made, so the new title is dropped and "present" is the
  // only call.
  EXPECT_EQ(popouts_[0].calls, std::vector<std::string>{"present"});
}

TEST_F(WindowRoutesTest, PopoutRoutesAddressTheirWindowAndClosingFreesTheId) {
  OpenWindow();
  const std::string prefix = "p=";
  // The shell stores the address and not a copy, so the string must last as long as the requests
  // that use it.
  shell_.popout_prefix = &prefix;
  ASSERT_EQ(Call("POST", "/api/desktop/popout", R"({"id":"ai"})").status, 204);
  NativeWindow& ai = popouts_.back();
  EXPECT_EQ(ai.spec.title, "Orvel Razo");

  EXPECT_EQ(Call("POST", "/api/desktop/window/minimise?popout=ai").status, 204);
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise?popout=ai")), nlohmann::json({{"maximised", true}}));
  EXPECT_EQ(Call("GET", "/api/desktop/window/state?popout=ai").body,
            R"({"maximised":true,"pinned":false,"fullscreen":false})");
  // A pin from the pop-out pins the main window.
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-pin?popout=ai")), nlohmann::json({{"pinned", true}}));
  EXPECT_TRUE(window_.above);
  EXPECT_FALSE(ai.above);
  EXPECT_EQ(Call("GET", "/api/desktop/window/state?popout=ai").body,
            R"({"maximised":true,"pinned":true,"fullscreen":false})");
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"minimise", "maximise"}));

  // Its close: the id is free at once, the main window untouched.
  window_.calls.clear();
  // The route takes the id out of the table first; the fake's close then runs the hook, which asks
  // for the same removal again. The table must simply end up empty.
  EXPECT_EQ(Call("POST", "/api/desktop/window/close?popout=ai").status, 204);
  EXPECT_EQ(ai.calls.back(), "close");
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_EQ(shell_.popouts.Size(), 0u);
  EXPECT_EQ(Call("POST", "/api/desktop/window/minimise?popout=ai").status, 204);
  EXPECT_EQ(ai.calls.back(), "close");
  ASSERT_EQ(Call("POST", "/api/desktop/popout", R"({"id":"ai"})").status, 204);
  // The fake keeps closed windows in the deque, so 2 counts the windows made, not those open.
  EXPECT_EQ(popouts_.size(), 2u);

  // Closed by the window's own means: the hook frees the id too.
  shell_.system.close_window(&popouts_.back());
  EXPECT_EQ(shell_.popouts.Size(), 0u);
}

}  // namespace
}  // namespace qel
