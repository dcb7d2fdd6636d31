"use strict";
// Preferences kept by the backend as well as in local storage (every
// desktop launch is a new origin with empty local storage). Changes are
// gathered and sent to /api/config/ui 500 ms after the last one.
(function () {
  var DELAY = 500;
  var pending = null;
  var timer = 0;
  // The save under way, so that a flush also waits for one already sent
  // (the vault switch must not overtake it).
  var inflight = Promise.resolve();
  var readyResolve;

  // Values the backend takes as they are.
  var WHOLE = { keymap: true, locale: true, layout: true };
  // Sections the backend replaces whole: a change of one field sends the
  // section as last known with the change on top.
  var REPLACED = { appearance: true, sidebar: true, chat: true, graph: true, last_view: true };

  QEL.prefs = {
    data: null,
    loaded: false,
    ready: new Promise(function (r) { readyResolve = r; }),

    load: function () {
      return QEL.api("GET", "/api/config/ui").then(function (res) {
        if (res.ok) QEL.prefs.data = res.data;
        QEL.prefs.loaded = true;
        readyResolve(QEL.prefs.data);
        return QEL.prefs.data;
      });
    },

    // patch: {section: {field: value}} or {section: value} for whole ones.
    save: function (patch) {
      if (QEL.state.frozen) return;
      pending = pending || {};
      Object.keys(patch).forEach(function (k) {
        var v = patch[k];
        if (WHOLE[k] || v === null || typeof v !== "object" || Array.isArray(v)) pending[k] = v;
        else pending[k] = Object.assign({}, pending[k], v);
        if (REPLACED[k] && QEL.prefs.data) QEL.prefs.data[k] = Object.assign({}, QEL.prefs.data[k], v);
      });
      clearTimeout(timer);
      timer = setTimeout(QEL.prefs.flush, DELAY);
    },

    saveAppearance: function (fields) { QEL.prefs.save({ appearance: fields }); },

    flush: function (options) {
      clearTimeout(timer);
      timer = 0;
      if (!pending || QEL.state.frozen) return inflight;
      if (!QEL.prefs.data && !QEL.prefs.loaded) {
        // The sections the backend replaces whole need what it holds now.
        return QEL.prefs.ready.then(function () { return QEL.prefs.flush(options); });
      }
      var body = pending;
      pending = null;
      Object.keys(body).forEach(function (k) {
        if (!REPLACED[k]) return;
        if (QEL.prefs.data) body[k] = Object.assign({}, QEL.prefs.data[k], body[k]);
        else delete body[k]; // unknown base: sending a part would wipe the rest
      });
      if (!Object.keys(body).length) return inflight;
      var sent = QEL.api("POST", "/api/config/ui", body, options).then(function (res) {
        if (res.ok) {
          QEL.prefs.data = res.data;
        } else if (res.status !== 503 && res.status !== 409) {
          QEL.toast(res.error || QEL.t("settings.saveFailed"), { kind: "error" });
        }
      });
      inflight = Promise.all([inflight, sent]).then(function () {});
      return inflight;
    },

    hasPending: function () { return !!pending; },
  };

  // Send what is still waiting when the page goes away or out of sight.
  function flushNow() { if (pending) QEL.prefs.flush({ keepalive: true }); }
  window.addEventListener("pagehide", flushNow);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden") flushNow();
  });
})();
