/*
 * Puts native file dialogs behind HTTP routes for the desktop page. Picking a folder takes two
 * requests: the first starts a detached thread that waits on the dialog and returns an id, and the
 * second is polled with that id until the result is there. The two share the shell's picker state,
 * guarded by its mutex. Saving a diagram is one request that lasts as long as the dialog is open,
 * then writes the SVG or PNG bytes from the body to the chosen path.
 */
#include "cmd/desktop/dialogs.h"

#include <strings.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/base64.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "controller/reply.h"
#include "localize/catalog.h"
#include "router/router.h"

namespace qel {

namespace {

// Fixed texts of the page, the same in both languages.
constexpr std::string_view kPickerOpen = "目录选择窗口已打开";
constexpr std::string_view kPickerStale = "目录选择请求已失效，请重试";

// A 1 x 1 white picture: what a PNG file chosen without PNG data holds.
constexpr std::string_view kBackgroundPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00"
    "\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xff\xff\x3f\x00\x05\xfe\x02\xfe\x0d"
    "\xef\x46\xb8\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

Response PickerError(int status, std::string_view text) { return JSON(status, nlohmann::json{{"error", text}}); }

// The folder dialog: an empty path, and nothing shown, before the
// application is up.
Result<std::string> PickVaultDirectory(DesktopShell& shell, const std::string& title, const std::string& locale) {
  if (!shell.app_ready.load()) return std::string();
  FileDialogSpec spec;
  spec.choose_folder = true;
  spec.title = title.empty() ? catalog::Value("desktop.dialog.choose_vault_folder", locale) : title;
  return shell.system.choose_file(spec);
}

// Answers 202 with the id without waiting for the dialog. Only one pick may be pending, so a
// second start gets 409 until the first is done. A start after that replaces the finished pick,
// whose id then gets 404 from PickResult.
Response StartPick(DesktopShell& shell, const Request& req) {
  FolderPicker& p = shell.picker;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.active && !p.done) return PickerError(409, kPickerOpen);
    id = std::to_string(++p.counter);
    p.active = true;
    p.id = id;
    p.done = false;
    p.path.clear();
    QLOG("[desktop] directory picker started (id=%s)", id);
  }
  // The thread outlives this call, so title and locale are taken from the request here. It is
  // never joined and holds the shell by reference, so the shell must outlive it.
  std::thread([&shell, id, title = req.Query("title"), locale = LocaleOf(req)] {
    // The dialog runs before the lock is taken; otherwise polls would block for as long as it is
    // open.
    Result<std::string> chosen = PickVaultDirectory(shell, title, locale);
    FolderPicker& p = shell.picker;
    std::lock_guard<std::mutex> lock(p.mu);
    std::string path;
    // A failed dialog also ends as done with an empty path, so the page sees no error and only the
    // log tells the reason.
    if (!chosen.ok()) {
      QLOG("[desktop] directory picker ended (id=%s): %v", id, chosen.error());
    } else {
      path = *chosen;
    }
    // Only this task's request: a later one has a later id.
    if (p.id == id) {
      p.path = path;
      p.done = true;
    }
    QLOG("[desktop] directory picker completed (id=%s, selected=%t)", id, !path.empty());
  }).detach();
  return JSON(202, nlohmann::json{{"id", id}});
}

// Reading the result does not clear it: the same id gets the same answer until another pick
// starts. While the dialog is open, done is false and path is empty.
Response PickResult(DesktopShell& shell, const Request& req) {
  FolderPicker& p = shell.picker;
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.active || p.id != req.Query("id")) return PickerError(404, kPickerStale);
  nlohmann::ordered_json body;
  body["done"] = p.done;
  body["path"] = p.path;
  return JSON(200, body);
}

// Failure and cancellation are also sent with HTTP 200, so the caller has to look at the status
// field. The format is present only when one is passed.
Response SaveReply(std::string_view status, std::string_view format = {}) {
  nlohmann::ordered_json body;
  body["status"] = status;
  if (!format.empty()) body["format"] = format;
  return JSON(200, body);
}

Response SaveDiagram(DesktopShell& shell, const Request& req) {
  if (!shell.app_ready.load()) return SaveReply("failed");
  nlohmann::json body;
  std::string filename, preferred, text, png;
  // The SVG text is required even when a PNG is wanted, because the user may still choose an SVG
  // name in the dialog.
  if (!ParseBodyObject(req, &body) || !BindText(body, "filename", filename) ||
      !BindText(body, "preferredFormat", preferred) || !BindText(body, "text", text) || !BindText(body, "png", png) ||
      filename.empty() || text.empty()) {
    return SaveReply("failed");
  }
  // Stays unset when the page sent no PNG. Decoding comes before the dialog, so malformed data
  // fails without first asking the user for a path.
  std::optional<std::string> png_bytes;
  if (!png.empty()) {
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    std::string_view data = png;
    if (data.starts_with(kPrefix)) data.remove_prefix(kPrefix.size());
    png_bytes = Base64Decode(data);
    if (!png_bytes) {
      QLOG("desktop: save diagram: malformed png data url: %v", Error::New("illegal base64 data"));
      return SaveReply("failed");
    }
  }

  FileDialogSpec spec;
  // In the page's language, as its other texts.
  const std::string locale = LocaleOf(req);
  spec.title = catalog::Value("desktop.dialog.save_picture", locale);
  spec.name = filename;
  const FileFilter kPNG{catalog::Value("desktop.dialog.png_picture", locale), "*.png"};
  const FileFilter kSVG{catalog::Value("desktop.dialog.svg_picture", locale), "*.svg"};
  if (preferred == "svg") {
    spec.filters = {kSVG};
  } else if (preferred == "png") {
    spec.filters = {kPNG};
  } else {
    spec.filters = {kPNG, kSVG};
  }
  // The extension decides the format; without one, the preferred format.
  auto is_svg = [&](std::string_view path) {
    // The case of the extension is ignored, so "a.SVG" is written as SVG. Any other extension,
    // such as "a.txt", means PNG, whatever format was preferred.
    const std::string_view ext = PathExtension(path);
    return ext.empty() ? preferred == "svg" : ::strcasecmp(std::string(ext).c_str(), ".svg") == 0;
  };
  auto complete = [&](const std::string& path) {
    // With "svg" preferred, "plan" becomes "plan.svg", while "plan.png" stays as typed and is
    // written as PNG.
    if (!PathExtension(path).empty()) return path;
    return path + (is_svg(path) ? ".svg" : ".png");
  };
  Result<std::string> chosen = ChooseSavePath(shell, spec, complete);
  if (!chosen.ok()) {
    QLOG("desktop: save diagram: %v", chosen.error());
    return SaveReply("cancelled");
  }
  if (chosen->empty()) return SaveReply("cancelled");
  const std::string& path = *chosen;
  const bool svg = is_svg(path);
  // Only a view: it points into text, png_bytes or the constant picture, which all live until the
  // write is over.
  std::string_view bytes = text;
  if (!svg) {
    if (png_bytes) {
      bytes = *png_bytes;
    } else {
      QLOG("desktop: save diagram: png requested but missing, writing background-only png to %s", path);
      bytes = kBackgroundPNG;
    }
  }
  // A temporary file renamed into place: a failed write leaves the old
  // file as it was.
  if (Error err = WriteFileAtomic(path, bytes, 0644)) {
    QLOG("desktop: save diagram to %s: %v", path, err);
    return SaveReply("failed");
  }
  return SaveReply("saved", svg ? "svg" : "png");
}

}  // namespace

// Returns the extension with its dot, looking only at the part after the last slash or backslash:
// "a.b/c" gives nothing, "x.tar.gz" gives ".gz", and ".name" gives all of ".name".
std::string_view PathExtension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Shows the dialog until it yields a path that can be used, and returns the completed path. An
// error or an empty choice ends the loop and is passed on unchanged.
Result<std::string> ChooseSavePath(DesktopShell& shell, FileDialogSpec spec,
                                   const std::function<std::string(const std::string& chosen)>& complete) {
  for (;;) {
    Result<std::string> chosen = shell.system.choose_file(spec);
    if (!chosen.ok() || chosen->empty()) return chosen;
    std::string path = complete(*chosen);
    // A path that complete left alone was chosen in the dialog itself. If "plan" became "plan.png"
    // and that file exists, the user has not yet agreed to replace it, so the loop goes round
    // again.
    if (path == *chosen || !FileExists(path)) return path;
    // The dialog asks before it lets this one be chosen.
    QLOG("[desktop] %s exists: the save dialog opens again on it", path);
    const size_t slash = path.rfind('/');
    // The next dialog starts on the completed path: "/x/plan.png" gives folder "/x" and name
    // "plan.png". For "/plan.png" the slash is at 0 and is kept, as the folder would otherwise be
    // empty.
    spec.folder = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
    spec.name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
}

// The handlers keep a reference to the shell, so it must live as long as the router can call them.
void RegisterDesktopDialogRoutes(Router& router, DesktopShell& shell) {
  using Fn = Response (*)(DesktopShell&, const Request&);
  auto add = [&](const char* method, const char* path, Fn fn) {
    // fn is captured by value because it is a parameter of add, gone by the time a request
    // arrives.
    router.AddRoute({method, path, RouteGroup::kEngine, [&shell, fn](const Request& req) { return fn(shell, req); }});
  };
  add("POST", "/api/desktop/dialog/pick-vault-dir", StartPick);
  add("GET", "/api/desktop/dialog/pick-vault-dir/result", PickResult);
  // A picture's SVG and PNG travel in the body.
  router.AddRoute({"POST", "/api/desktop/dialog/save-diagram", RouteGroup::kEngine,
                   [&shell](const Request& req) { return SaveDiagram(shell, req); }, false, kAssetBodyLimit});
}

}  // namespace qel
