// The unit tests' stand-in for a framework window (opaque in the shell's
// code, defined by the window module): its state and what was done to it.
// One definition for every test of the shell; and the frame of the route
// tests: a shell whose window system is a fake, and requests to its routes.
#ifndef QEL_CMD_DESKTOP_WINDOW_FAKE_H_
#define QEL_CMD_DESKTOP_WINDOW_FAKE_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cmd/desktop/shell.h"
#include "router/router.h"

namespace qel {

struct NativeWindow {
  bool maximised = false;
  bool minimised = false;
  bool fullscreen = false;
  bool above = false;
  bool visible = true;
  WindowPrefs bounds;  // the normal bounds (Maximised unused)
  double zoom = 1.0;
  std::vector<std::string> calls;
  // A pop-out: what it was made with, and its closing hook.
  PopoutSpec spec;
  std::function<void()> on_closing;
};

// Routes of the shell against a fake window system: the main window is
// `window_` once OpenWindow() ran; pop-outs are kept in `popouts_`.
class DesktopRoutesTest : public ::testing::Test {
 protected:
  static inline const std::string kToken = std::string(64, 'd');

  DesktopRoutesTest() {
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
    s.open_popout = [this](const PopoutSpec& spec, std::function<void()> on_closing) {
      NativeWindow& w = popouts_.emplace_back();
      w.spec = spec;
      w.on_closing = std::move(on_closing);
      return &w;
    };
    // As the framework does: the closing hook runs, the window goes.
    s.close_window = [](NativeWindow* w) {
      w->calls.push_back("close");
      w->visible = false;
      if (w->on_closing) std::exchange(w->on_closing, nullptr)();
    };
    RouterOptions options;
    options.AccessToken = kToken;
    router_ = SetupRouter(std::move(options));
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
  std::deque<NativeWindow> popouts_;
  bool quitting_ = false;
  std::vector<std::string> opened_;
  Error open_error_;
};

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_WINDOW_FAKE_H_
