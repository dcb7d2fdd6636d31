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

const std::string kToken(64, 'd');

class WindowRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSystem& s = shell_.system;
    s.run = [this](const std::function<void()>& fn) {
      if (quitting_) return false;
      fn();
      return true;
    };
    s.minimise = [](NativeWindow* w) { w->calls.push_back("minimise"); };
    s.is_maximised = [](NativeWindow* w) { return w->maximised; };
    s.is_fullscreen = [](NativeWindow* w) { return w->fullscreen; };
    s.set_maximised = [](NativeWindow* w, bool on) {
      w->maximised = on;
      w->calls.push_back(on ? "maximise" : "unmaximise");
    };
    s.set_keep_above = [](NativeWindow* w, bool on) {
      w->above = on;
      w->calls.push_back(on ? "above" : "not above");
    };
    s.present = [](NativeWindow* w) { w->calls.push_back("present"); };
    s.close_main = [](NativeWindow* w) { w->calls.push_back("close"); };
    s.begin_move = [](NativeWindow* w) { w->calls.push_back("move"); };
    s.begin_resize = [](NativeWindow* w, WindowEdge e) {
      w->calls.push_back("resize " + std::to_string(static_cast<int>(e)));
    };
    s.set_title = [](NativeWindow* w, const std::string& t) { w->calls.push_back("title " + t); };
    s.open_uri = [this](const std::string& url) {
      opened_.push_back(url);
      return open_error_;
    };
    RouterOptions options;
    options.AccessToken = kToken;
    router_ = SetupRouter(std::move(options));
    RegisterDesktopWindowRoutes(*router_, shell_);
  }

  Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                bool with_token = true) {
    Request req;
    req.method = method;
    const size_t q = path.find('?');
    req.path = path.substr(0, q);
    req.target = path;
    if (q != std::string::npos) {
      std::string query = path.substr(q + 1);
      for (size_t start = 0; start <= query.size();) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(start, amp - start);
        const size_t eq = pair.find('=');
        req.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        start = amp + 1;
      }
    }
    if (with_token) req.headers.emplace("Cookie", "qel_token=" + kToken);
    req.headers.emplace("Origin", "http://127.0.0.1:1");
    req.headers.emplace("Host", "127.0.0.1:1");
    req.body = body;
    if (!body.empty()) req.headers.emplace("Content-Type", "application/json");
    return router_->Handle(req);
  }

  static nlohmann::json Body(const Response& res) { return nlohmann::json::parse(res.body); }

  void OpenWindow() {
    shell_.app_ready = true;
    shell_.main_window = &window_;
  }

  DesktopShell shell_;
  std::shared_ptr<Router> router_;
  NativeWindow window_;
  bool quitting_ = false;
  std::vector<std::string> opened_;
  Error open_error_;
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
  EXPECT_EQ(res.body, R"({"maximised":false,"pinned":false})");
  res = Call("POST", "/api/desktop/window/toggle-pin");
  EXPECT_EQ(Body(res), nlohmann::json({{"pinned", false}}));
  EXPECT_FALSE(shell_.pinned);
  for (const char* path : {"minimise", "close", "start-drag", "start-resize?edge=n-resize", "refresh-title"}) {
    res = Call("POST", std::string("/api/desktop/window/") + path);
    EXPECT_EQ(res.status, 204) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  EXPECT_EQ(Call("POST", "/api/desktop/open-external", R"({"url":"https://example.org/"})").status, 503);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(WindowRoutesTest, TheGateHoldsButNoVaultIsNeeded) {
  OpenWindow();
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
  EXPECT_EQ(Call("GET", "/api/desktop/window/state").body, R"({"maximised":true,"pinned":false})");
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise")), nlohmann::json({{"maximised", false}}));
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"maximise", "unmaximise"}));

  // Full screen: left as it is, its state reported.
  window_.calls.clear();
  window_.fullscreen = true;
  window_.maximised = true;
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise")), nlohmann::json({{"maximised", true}}));
  EXPECT_TRUE(window_.calls.empty());

  // A pop-out that does not exist is no window.
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-maximise?popout=ai")),
            nlohmann::json({{"maximised", false}}));
  EXPECT_EQ(Call("GET", "/api/desktop/window/state?popout=ai").body, R"({"maximised":false,"pinned":false})");
}

TEST_F(WindowRoutesTest, PinAppliesToTheMainWindowFromAnyPage) {
  OpenWindow();
  EXPECT_EQ(Body(Call("POST", "/api/desktop/window/toggle-pin")), nlohmann::json({{"pinned", true}}));
  EXPECT_TRUE(window_.above);
  EXPECT_EQ(Call("GET", "/api/desktop/window/state?popout=x").body, R"({"maximised":false,"pinned":true})");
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
    EXPECT_EQ(opened_.size(), c.status == 204 ? 1u : 0u) << c.body;
  }
  ScopedLogCapture cap;
  open_error_ = Error::New("no handler");
  EXPECT_EQ(Call("POST", "/api/desktop/open-external", R"({"url":"https://example.org/"})").status, 500);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].find("desktop: open external url https://example.org/: no handler"), std::string::npos);
}

}  // namespace
}  // namespace qel
