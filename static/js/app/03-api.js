"use strict";
// Every request of the page goes through the wrapped fetch: writes to the
// API carry the vault token of the page, and a reply saying the open vault
// changed stops all persisting and reloads the page for the vault now open.
(function () {
  var nativeFetch = window.fetch.bind(window);

  function isWrite(method) {
    method = (method || "GET").toUpperCase();
    return method !== "GET" && method !== "HEAD";
  }

  // Same-origin /api/ path outside /api/setup/, or "" when not.
  function apiPath(url) {
    try {
      var u = new URL(url, location.href);
      if (u.origin !== location.origin) return "";
      if (u.pathname.indexOf("/api/") !== 0 || u.pathname.indexOf("/api/setup/") === 0) return "";
      return u.pathname;
    } catch (e) {
      return "";
    }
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
