"use strict";
// Every request of the page goes through the wrapped fetch: writes to the
// API carry the vault token of the page, and a reply saying the open vault
// changed stops all persisting and reloads the page for the vault now open.
// A 403 from the access gate means the page's access cookie is no longer
// the server's (it was restarted and printed a new address): the page says
// so in a notice, keeps everything typed and finds out by itself when the
// cookie is good again (the new address opened in another tab). A request
// that gets no answer at all means the server is not running (stopped, or
// the machine slept): the notice says that what is typed is kept in the
// browser (drafts.js) and the page finds out by itself when it is back.
(function () {
  var nativeFetch = window.fetch.bind(window);

  function isWrite(method) {
    method = (method || "GET").toUpperCase();
    return method !== "GET" && method !== "HEAD";
  }

  // Same-origin /api/ path, setup included, or "" when not.
  function gatedPath(url) {
    try {
      var u = new URL(url, location.href);
      return u.origin === location.origin && u.pathname.indexOf("/api/") === 0 ? u.pathname : "";
    } catch (e) {
      return "";
    }
  }

  // Same-origin /api/ path outside /api/setup/, or "" when not.
  function apiPath(url) {
    var p = gatedPath(url);
    return p.indexOf("/api/setup/") === 0 ? "" : p;
  }

  function frozenReply() {
    return new Response("{}", { status: 503, headers: { "Content-Type": "application/json" } });
  }

  var reloadTimer = 0;
  // The open vault is no longer the page's: stop writing, say so, reload.
  QEL.vaultChanged = function (vaultRoot) {
    QEL.state.frozen = true;
    if (reloadTimer) return;
    var text = vaultRoot ? QEL.t("vaults.changedTo", { vault: vaultRoot }) : QEL.t("vaults.changed");
    if (QEL.toast) QEL.toast(text, { kind: "error", timeout: 4000 });
    reloadTimer = setTimeout(function () { location.reload(); }, 2000);
  };

  QEL.freeze = function () { QEL.state.frozen = true; };

  var PROBE_MS = 4000;
  // {el, timer, why} while the page has no access (why "access") or no
  // answer (why "down").
  var lost = null;
  function probe() {
    if (!lost) return;
    clearTimeout(lost.timer);
    lost.timer = 0;
    nativeFetch("/api/health", { credentials: "same-origin", cache: "no-store" }).then(function (res) {
      if (res.status === 403) QEL.accessLost();
      else if (res.ok) QEL.accessRestored();
    }).catch(function () {}).then(function () {
      if (lost && !lost.timer) lost.timer = setTimeout(probe, PROBE_MS);
    });
  }
  function onReturn() { if (lost && document.visibilityState !== "hidden") probe(); }

  function noticeFor(why) {
    var h = QEL.h, t = QEL.t;
    var again = h("button", { type: "button", class: "btn" }, t("access.check"));
    again.addEventListener("click", probe);
    var lines = why === "access" ? [
      h("div", { class: "access-notice-title" }, t("access.title")),
      h("div", { class: "access-notice-message" }, t("access.message")),
      h("div", { class: "access-notice-message" }, t("access.open"), " ",
        h("code", { class: "access-notice-address" }, location.origin + "/?token=…")),
      h("div", { class: "access-notice-message" }, t("access.kept")),
    ] : [
      h("div", { class: "access-notice-title" }, t("down.title")),
      h("div", { class: "access-notice-message" }, t("down.message")),
      h("div", { class: "access-notice-message" }, t("down.kept")),
    ];
    return h("div", { class: "access-notice", id: "accessNotice", role: "alert", dataset: { why: why } },
      h("span", { class: "access-notice-mark" }, QEL.icon(why === "access" ? "lock" : "info")),
      h.apply(null, ["div", { class: "access-notice-text" }].concat(lines)),
      h("div", { class: "access-notice-actions" }, again));
  }

  // The notice for `why`, in place of one for the other reason.
  function notice(why) {
    if (lost && lost.why === why) return;
    QEL.state.accessLost = why === "access";
    QEL.state.serverDown = why === "down";
    var el = noticeFor(why);
    if (lost) {
      lost.el.replaceWith(el);
      lost.el = el;
      lost.why = why;
      return;
    }
    document.body.appendChild(el);
    lost = { el: el, why: why, timer: setTimeout(probe, PROBE_MS) };
    window.addEventListener("focus", onReturn);
    document.addEventListener("visibilitychange", onReturn);
  }

  // The server refused the page's access cookie.
  QEL.accessLost = function () { notice("access"); };
  // A request of the page got no answer.
  QEL.serverLost = function () { notice("down"); };

  // The cookie is good again, or the server answers again: the notice goes
  // and the editors send what they hold.
  QEL.accessRestored = function () {
    if (!lost) return;
    var why = lost.why;
    clearTimeout(lost.timer);
    if (lost.el.parentNode) lost.el.parentNode.removeChild(lost.el);
    lost = null;
    QEL.state.accessLost = QEL.state.serverDown = false;
    window.removeEventListener("focus", onReturn);
    document.removeEventListener("visibilitychange", onReturn);
    if (QEL.toast) QEL.toast(QEL.t(why === "access" ? "access.back" : "down.back"), { kind: "success" });
    QEL.emit("access-restored");
  };

  // Requests cut off by the page going away are no sign of the server.
  var leaving = false;
  window.addEventListener("pagehide", function () { leaving = true; });
  window.addEventListener("pageshow", function () { leaving = false; });

  window.fetch = function (input, init) {
    init = init || {};
    var url = typeof input === "string" ? input : input && input.url;
    var method = init.method || (input && typeof input === "object" && input.method) || "GET";
    var guarded = isWrite(method) && apiPath(url) !== "";
    if (guarded) {
      if (QEL.state.frozen) return Promise.resolve(frozenReply());
      if (QEL.state.vaultToken) {
        var headers = new Headers(init.headers || (input && typeof input === "object" ? input.headers : undefined));
        headers.set("X-QEL-Vault", QEL.state.vaultToken);
        init = Object.assign({}, init, { headers: headers });
      }
    }
    var p = nativeFetch(input, init);
    if (gatedPath(url) !== "") {
      var signal = init.signal || (input && typeof input === "object" ? input.signal : null);
      p = p.then(function (res) {
        if (res.status === 403) QEL.accessLost();
        else if (lost && (res.ok || lost.why === "down")) QEL.accessRestored();
        return res;
      }, function (e) {
        if (!leaving && !(signal && signal.aborted)) QEL.serverLost();
        throw e;
      });
    }
    if (!guarded) return p;
    return p.then(function (res) {
      if (res.status !== 409) return res;
      return res.clone().json().then(function (body) {
        if (body && body.code === "vault_changed") QEL.vaultChanged(body.vault || "");
        return res;
      }, function () { return res; });
    });
  };

  // QEL.api("POST", "/api/x", body) -> {ok, status, data, error}. A failed
  // request (no answer) has status 0 and the page's network text.
  QEL.api = function (method, path, body, options) {
    var init = { method: method, headers: {}, credentials: "same-origin" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    if (options && options.keepalive) init.keepalive = true;
    // A request the caller may abort: it then settles as a failed one
    // (status 0); the caller's signal tells the two apart.
    if (options && options.signal) init.signal = options.signal;
    return window.fetch(path, init).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        if (text) {
          try { data = JSON.parse(text); } catch (e) { data = null; }
        }
        var error = "";
        if (!res.ok) error = (data && data.error) || QEL.t("common.requestFailed", { status: res.status });
        return { ok: res.ok, status: res.status, data: data || {}, error: error };
      });
    }, function () {
      return { ok: false, status: 0, data: {}, error: QEL.t("common.networkError") };
    });
  };
})();
