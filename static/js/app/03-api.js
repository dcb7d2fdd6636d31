"use strict";
// Every request of the page goes through the wrapped fetch: writes to the
// API carry the vault token of the page, and a reply saying the open vault
// changed stops all persisting and reloads the page for the vault now open.
// A 403 from the access gate means the page's access cookie is no longer
// the server's (it was restarted and printed a new address): the page says
// so in a notice, keeps everything typed and finds out by itself when the
// cookie is good again (the new address opened in another tab).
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
  var lost = null;  // {el, timer} while the page has no access
  function probe() {
    if (!lost) return;
    clearTimeout(lost.timer);
    lost.timer = 0;
    nativeFetch("/api/health", { credentials: "same-origin", cache: "no-store" }).then(function (res) {
      if (res.status === 403) throw new Error("refused");
      if (res.ok) QEL.accessRestored();
    }).catch(function () {}).then(function () {
      if (lost && !lost.timer) lost.timer = setTimeout(probe, PROBE_MS);
    });
  }
  function onReturn() { if (lost && document.visibilityState !== "hidden") probe(); }

  // The server refused the page's access cookie.
  QEL.accessLost = function () {
    if (lost) return;
    QEL.state.accessLost = true;
    var h = QEL.h, t = QEL.t;
    var again = h("button", { type: "button", class: "btn" }, t("access.check"));
    again.addEventListener("click", probe);
    var el = h("div", { class: "access-notice", id: "accessNotice", role: "alert" },
      h("span", { class: "access-notice-mark" }, QEL.icon("lock")),
      h("div", { class: "access-notice-text" },
        h("div", { class: "access-notice-title" }, t("access.title")),
        h("div", { class: "access-notice-message" }, t("access.message")),
        h("div", { class: "access-notice-message" }, t("access.open"), " ",
          h("code", { class: "access-notice-address" }, location.origin + "/?token=…")),
        h("div", { class: "access-notice-message" }, t("access.kept"))),
      h("div", { class: "access-notice-actions" }, again));
    document.body.appendChild(el);
    lost = { el: el, timer: setTimeout(probe, PROBE_MS) };
    window.addEventListener("focus", onReturn);
    document.addEventListener("visibilitychange", onReturn);
  };

  // The cookie is good again: the notice goes and the editors send what
  // they hold.
  QEL.accessRestored = function () {
    if (!lost) return;
    clearTimeout(lost.timer);
    if (lost.el.parentNode) lost.el.parentNode.removeChild(lost.el);
    lost = null;
    QEL.state.accessLost = false;
    window.removeEventListener("focus", onReturn);
    document.removeEventListener("visibilitychange", onReturn);
    if (QEL.toast) QEL.toast(QEL.t("access.back"), { kind: "success" });
    QEL.emit("access-restored");
  };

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
      p = p.then(function (res) {
        if (res.status === 403) QEL.accessLost();
        else if (res.ok && lost) QEL.accessRestored();
        return res;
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
