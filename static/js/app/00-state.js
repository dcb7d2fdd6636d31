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
  failedVault: { vault: "", reason: "" },
  // Set once the open vault changed under this page: nothing more is
  // persisted (requests answer locally, local storage is left alone).
  frozen: false,
  // Set while the server refuses the page's access cookie (see 03-api.js).
  accessLost: false,
  // Set while the page's requests get no answer (see 03-api.js).
  serverDown: false,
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

// The page's one event bus: a script announces what happened with
// QEL.emit(name, detail) and others react with QEL.on(name, fn), without
// knowing each other. emit returns what the handlers returned, so that an
// announcer can wait for the work it asked for (Promise.all of the list); a
// handler that throws is logged and gives undefined. Every name is listed
// here with what its detail carries (tests/js/events.test.mjs holds the
// scripts to it: no name used that is not listed, none listed that is not
// both announced and heard).
QEL.EVENTS = {
  // Asked for by one view, done by another.
  "open-doc": "open a document in the editor pane: {path, line?, find?: {query, modes}} (line 1-based, find the text search's)",
  "open-asset": "open a whiteboard, mind map or sheet: {kind, path} (the library name)",
  "open-chat": "open a conversation in the assistant: {id, title}",
  "item-flush": "save what the editor holding an item has pending: {kind (\"doc\" or an asset kind), path}; handlers return a promise",
  "item-reload": "an item's file was rewritten behind its editor (a restored version, an applied card): {kind, path}",
  "vault-leaving": "the page is about to switch vaults: save what is pending; handlers return a promise",
  // Told after the fact.
  "doc-open": "the editor pane shows a document, or none: {path} (\"\" when closed)",
  "doc-opening-ended": "the editor pane's opening of a document ended, opened or failed; no detail",
  "doc-saved": "the page wrote a document's file: {path}",
  "doc-deleted": "a document or a folder of documents went to the trash: {path}",
  "asset-opened": "an asset editor shows an item: {kind, path}",
  "tab-closed": "an editor closed its item: {kind, path}",
  "tab-forget": "an item is gone (deleted or moved): {kind, path}",
  "trash-restored": "an entry came back from the trash: {type, path}",
  "favorites-changed": "the favourite documents changed; no detail",
  "chats-changed": "the list of conversations changed; no detail",
  "chat-patch": "an assistant's reply proposes a change of the linked document: {el, text, doc, instruction}",
  "main": "the main area shows another element: its id (\"\" when it has none)",
  "theme": "the theme, the document font or the font scale changed: the theme's id",
  "keymap": "the key bindings changed; no detail",
  "vault-name": "the open vault's display name changed: the name",
  "access-restored": "the server takes the page's requests again after refusing them or not answering; no detail",
};
(function () {
  var handlers = {};
  QEL.on = function (name, fn) { (handlers[name] = handlers[name] || []).push(fn); };
  QEL.emit = function (name, detail) {
    return (handlers[name] || []).map(function (fn) {
      try { return fn(detail); } catch (e) { console.error(e); return undefined; }
    });
  };
})();
