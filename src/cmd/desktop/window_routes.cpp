#include "cmd/desktop/window_routes.h"

#include <nlohmann/json.hpp>
#include <string>

#include "cmd/desktop/links.h"
#include "common/logger.h"
#include "controller/reply.h"
#include "router/router.h"

namespace qel {

namespace {

constexpr std::string_view kWindowGroup = "/api/desktop/window";

// The window a request addresses: the main window, or with `popout` the
// pop-out of that id (none so far). Null when it does not exist (yet).
NativeWindow* ResolveWindow(const DesktopShell& shell, const Request& req) {
  if (!req.Query("popout").empty()) return nullptr;
  return shell.main_window.load();
}

// Runs `fn` on the user-interface thread for `win`; false when there is no
// window or the application is quitting.
bool OnWindow(DesktopShell& shell, NativeWindow* win, const std::function<void()>& fn) {
  return win != nullptr && shell.system.run(fn);
}

Response Minimise(DesktopShell& shell, const Request& req) {
  NativeWindow* win = ResolveWindow(shell, req);
  OnWindow(shell, win, [&] { shell.system.minimise(win); });
  return Empty(204);
}

Response ToggleMaximise(DesktopShell& shell, const Request& req) {
  NativeWindow* win = ResolveWindow(shell, req);
  bool maximised = false;
  OnWindow(shell, win, [&] {
    maximised = shell.system.is_maximised(win);
    if (shell.system.is_fullscreen(win)) return;
    // The system applies it after a round trip; the reply reports the
    // state asked for, and the page's next state call the one reached.
    maximised = !maximised;
    shell.system.set_maximised(win, maximised);
  });
  return JSON(200, nlohmann::json{{"maximised", maximised}});
}

Response State(DesktopShell& shell, const Request& req) {
  NativeWindow* win = ResolveWindow(shell, req);
  bool maximised = false;
  OnWindow(shell, win, [&] { maximised = shell.system.is_maximised(win); });
  nlohmann::ordered_json body;
  body["maximised"] = maximised;
  body["pinned"] = shell.pinned.load();
  return JSON(200, body);
}

Response TogglePin(DesktopShell& shell, const Request&) {
  NativeWindow* win = shell.main_window.load();
  if (win == nullptr) return JSON(200, nlohmann::json{{"pinned", false}});
  const bool pinned = !shell.pinned.load();
  shell.pinned.store(pinned);
  OnWindow(shell, win, [&] { shell.system.set_keep_above(win, pinned); });
  return JSON(200, nlohmann::json{{"pinned", pinned}});
}

Response RefreshTitle(DesktopShell& shell, const Request&) {
  RefreshNativeVaultIdentity(shell);
  return Empty(204);
}

Response Focus(DesktopShell& shell, const Request&) {
  NativeWindow* win = shell.main_window.load();
  if (win == nullptr) {
    QLOG("[desktop] focus request arrived before the main window was created");
    return Empty(503);
  }
  OnWindow(shell, win, [&] { shell.system.present(win); });
  QLOG("[desktop] main window focused by external request");
  return Empty(204);
}

Response Close(DesktopShell& shell, const Request& req) {
  NativeWindow* win = ResolveWindow(shell, req);
  OnWindow(shell, win, [&] { shell.system.close_main(win); });
  return Empty(204);
}

Response StartDrag(DesktopShell& shell, const Request& req) {
  NativeWindow* win = ResolveWindow(shell, req);
  OnWindow(shell, win, [&] { shell.system.begin_move(win); });
  return Empty(204);
}

Response StartResize(DesktopShell& shell, const Request& req) {
  NativeWindow* win = ResolveWindow(shell, req);
  if (std::optional<WindowEdge> edge = ParseWindowEdge(req.Query("edge"))) {
    OnWindow(shell, win, [&] { shell.system.begin_resize(win, *edge); });
  }
  return Empty(204);
}

Response OpenExternal(DesktopShell& shell, const Request& req) {
  nlohmann::json body;
  std::string url;
  if (!ParseBodyObject(req, &body) || !BindText(body, "url", url) || url.empty() || !IsExternalURL(url)) {
    return Empty(400);
  }
  if (!shell.app_ready.load()) return Empty(503);
  if (Error err = shell.system.open_uri(url)) {
    QLOG("desktop: open external url %s: %v", url, err);
    return Empty(500);
  }
  return Empty(204);
}

}  // namespace

void RegisterDesktopWindowRoutes(Router& router, DesktopShell& shell) {
  using Fn = Response (*)(DesktopShell&, const Request&);
  auto add = [&](const char* method, std::string path, Fn fn) {
    router.AddRoute(
        {method, std::move(path), RouteGroup::kEngine, [&shell, fn](const Request& req) { return fn(shell, req); }});
  };
  const std::string group(kWindowGroup);
  add("POST", group + "/minimise", Minimise);
  add("POST", group + "/toggle-maximise", ToggleMaximise);
  add("GET", group + "/state", State);
  add("POST", group + "/toggle-pin", TogglePin);
  add("POST", group + "/refresh-title", RefreshTitle);
  add("POST", group + "/focus", Focus);
  add("POST", group + "/close", Close);
  add("POST", group + "/start-drag", StartDrag);
  add("POST", group + "/start-resize", StartResize);
  add("POST", "/api/desktop/open-external", OpenExternal);
}

}  // namespace qel
