"use strict";
// Page state shared by every script of the application. The scripts of
// js/app run in number order in one global scope and hang what they share
// on the QEL namespace.
var QEL = (window.QEL = window.QEL || {});

QEL.state = {
  locale: document.documentElement.lang === "en-US" ? "en-US" : "zh-CN",
  vaultToken: window.QEL_VAULT_TOKEN || "",
  vaultName: window.QEL_VAULT_NAME || "",
  sampleLocale: window.QEL_SAMPLE_LOCALE || "",
  desktop: window.QEL_DESKTOP || "",
  // From GET /api/setup/status.
  vault: "",
  configured: true,
  blockedVault: "",
  // Set once the open vault changed under this page: nothing more is
  // persisted (requests answer locally, local storage is left alone).
  frozen: false,
  // Set while the server refuses the page's access cookie (see 03-api.js).
  accessLost: false,
};

QEL.params = new URLSearchParams(location.search);
QEL.popout = QEL.params.get("popout") || "";

// Local storage keys that belong to one vault; they are dropped when the
// page comes up for another vault than the one they were kept for.
QEL.VAULT_KEYS = [
  "qel_wsdock", "qel_view", "qel_chat", "qel_doc_positions", "qel_expanded", "qel_sidebar_view",
  "qel_explorer", "qel_side_secs", "qel_side_vis", "qel_side_h", "qel_actbar_vis",
  "qel_whiteboard_last", "qel_whiteboard_expanded", "qel_wb_sidebar_open", "qel_wb_shapes_dock",
  "qel_mindmap_last", "qel_mindmap_expanded", "qel_sheet_last", "qel_sheet_expanded",
  "qel_sticky_list", "qel_sticky_lists", "qel_sticky_list_order", "qel_sticky_tb_open",
  "qel_sticky_remote", "qel_popout_dockback", "qel_popout_open",
];

// Local storage that never throws (private windows, full quota) and stops
// writing once the page is frozen.
QEL.store = {
  get: function (key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  },
  set: function (key, value) {
    if (QEL.state.frozen) return;
    try { localStorage.setItem(key, value); } catch (e) { /* full or blocked: keep going */ }
  },
  remove: function (key) {
    if (QEL.state.frozen) return;
    try { localStorage.removeItem(key); } catch (e) { /* blocked */ }
  },
  getJSON: function (key) {
    var text = QEL.store.get(key);
    if (!text) return null;
    try { return JSON.parse(text); } catch (e) { return null; }
  },
  setJSON: function (key, value) { QEL.store.set(key, JSON.stringify(value)); },
};

// Drops the stored state of the vault the page kept it for, and remembers
// root as the vault it is kept for from now on.
QEL.adoptVault = function (root) {
  var last = QEL.store.get("qel_vault");
  if (last === root) return;
  if (last !== null) {
    QEL.VAULT_KEYS.forEach(function (key) { QEL.store.remove(key); });
  }
  QEL.store.set("qel_vault", root);
};

// A tiny event hub: scripts announce changes ("prefs", "keymap", "vault")
// and others react without knowing each other.
(function () {
  var handlers = {};
  QEL.on = function (name, fn) { (handlers[name] = handlers[name] || []).push(fn); };
  QEL.emit = function (name, detail) {
    (handlers[name] || []).forEach(function (fn) {
      try { fn(detail); } catch (e) { console.error(e); }
    });
  };
})();
