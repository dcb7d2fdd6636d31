#include "cmd/desktop/window_routes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>

#include "cmd/desktop/links.h"
#include "common/logger.h"
#include "controller/reply.h"
#include "router/router.h"

namespace qel {

namespace {

constexpr std::string_view kWindowGroup = "/api/desktop/window";

// The window a request addresses: the main window, or with `popout` the
// pop-out of that id. Null when it does not exist (yet). Read on the
// user-interface thread, where pop-outs are closed and freed.
NativeWindow* ResolveWindow(const DesktopShell& shell, const Request& req) {
  const std::string popout = req.Query("popout");
  if (!popout.empty()) return shell.popouts.Find(popout);
  return shell.main_window.load();
}

// Runs `fn` on the user-interface thread with the window `req` addresses;
// false when there is none or the application is quitting.
bool OnWindow(DesktopShell& shell, const Request& req, const std::function<void(NativeWindow*)>& fn) {
  if (req.Query("popout").empty() && shell.main_window.load() == nullptr) return false;
  bool found = false;
  const bool ran = shell.system.run([&] {
    if (NativeWindow* win = ResolveWindow(shell, req)) {
      found = true;
      fn(win);
    }
  });
  return ran && found;
}

Response Minimise(DesktopShell& shell, const Request& req) {
  OnWindow(shell, req, [&](NativeWindow* win) { shell.system.minimise(win); });
  return Empty(204);
}

Response ToggleMaximise(DesktopShell& shell, const Request& req) {
  bool maximised = false;
  OnWindow(shell, req, [&](NativeWindow* win) {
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
  bool maximised = false, fullscreen = false;
  OnWindow(shell, req, [&](NativeWindow* win) {
    maximised = shell.system.is_maximised(win);
    fullscreen = shell.system.is_fullscreen(win);
  });
  nlohmann::ordered_json body;
  body["maximised"] = maximised;
  body["pinned"] = shell.pinned.load();
  // Full screen, however it came (the menu, the page's F11): the page
  // then draws no title bar.
  body["fullscreen"] = fullscreen;
  return JSON(200, body);
}

Response TogglePin(DesktopShell& shell, const Request&) {
  NativeWindow* win = shell.main_window.load();
  if (win == nullptr) return JSON(200, nlohmann::json{{"pinned", false}});
  const bool pinned = !shell.pinned.load();
  shell.pinned.store(pinned);
  shell.system.run([&] { shell.system.set_keep_above(win, pinned); });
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
  shell.system.run([&] { shell.system.present(win); });
  QLOG("[desktop] main window focused by external request");
  return Empty(204);
}

// A pop-out's id leaves the table before its window closes, so a new
// pop-out of that id can be asked for at once.
Response Close(DesktopShell& shell, const Request& req) {
  const std::string popout = req.Query("popout");
  OnWindow(shell, req, [&](NativeWindow* win) {
    if (popout.empty()) {
      shell.system.close_main(win);
      return;
    }
    shell.popouts.Remove(popout, win);
    shell.system.close_window(win);
  });
  return Empty(204);
}

Response StartDrag(DesktopShell& shell, const Request& req) {
  OnWindow(shell, req, [&](NativeWindow* win) { shell.system.begin_move(win); });
  return Empty(204);
}

Response StartResize(DesktopShell& shell, const Request& req) {
  if (std::optional<WindowEdge> edge = ParseWindowEdge(req.Query("edge"))) {
    OnWindow(shell, req, [&](NativeWindow* win) { shell.system.begin_resize(win, *edge); });
  }
  return Empty(204);
}

// POST /api/desktop/popout {"id", "title", "x", "y"}: brings the pop-out
// of that id forward, or makes it. The look-up and the making are one step
// on the user-interface thread, so two quick requests for one id make one
// window.
Response Popout(DesktopShell& shell, const Request& req) {
  nlohmann::json body;
  std::string id, title;
  if (!ParseBodyObject(req, &body) || !BindText(body, "id", id) || !BindText(body, "title", title) || id.empty()) {
    return Empty(400);
  }
  std::optional<int> x, y;
  for (auto [key, out] : {std::pair{"x", &x}, std::pair{"y", &y}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return Empty(400);
    const int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return Empty(400);
    *out = static_cast<int>(v);
  }
  const std::string* prefix = shell.popout_prefix.load();
  if (!shell.app_ready.load() || prefix == nullptr) return Empty(503);

  PopoutSpec spec;
  spec.title = PopoutTitle(title, DesktopWindowTitle());
  spec.url = PopoutURL(*prefix, id);
  shell.system.run([&] {
    if (NativeWindow* win = shell.popouts.Find(id)) {
      shell.system.present(win);
      return;
    }
    if (x && y) {
      spec.x = *x;
      spec.y = *y;
    } else {
      std::tie(spec.x, spec.y) = CascadePosition(++shell.popout_count);
    }
    // The window is known once made; its close comes later.
    auto self = std::make_shared<NativeWindow*>(nullptr);
    NativeWindow* win = shell.system.open_popout(spec, [&shell, id, self] { shell.popouts.Remove(id, *self); });
    if (win == nullptr) {
      QLOG("desktop: pop-out window %q could not be made", id);
      return;
    }
    *self = win;
    shell.popouts.Put(id, win);
  });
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

std::string PopoutTitle(const std::string& title, const std::string& base) {
  return title.empty() ? base : title + " — " + base;
}

std::string PopoutURL(const std::string& prefix, const std::string& id) {
  std::string escaped = EscapeURLPath(id, "-_.~ ");
  std::replace(escaped.begin(), escaped.end(), ' ', '+');
  return prefix + escaped;
}

std::pair<int, int> CascadePosition(unsigned count) {
  const int k = static_cast<int>(count % 6);
  return {160 + 34 * k, 120 + 34 * k};
}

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
  add("POST", "/api/desktop/popout", Popout);
}

}  // namespace qel
