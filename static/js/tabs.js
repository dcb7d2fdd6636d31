"use strict";
// The items closed last, for `reopen-tab` (Ctrl+Shift+T): the document
// pane and the library panes tell what they closed ("tab-closed" with
// {kind: "doc" or a library kind, path}); the key opens the newest one
// again that is not open now.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var KEEP = 20;
  var closed = [];

  function same(a, b) { return a.kind === b.kind && a.path === b.path; }

  function isOpen(item) {
    if (item.kind === "doc") return !!(QEL.docEditor && QEL.docEditor.currentPath() === item.path);
    var L = QEL.assets && QEL.assets.libs && QEL.assets.libs[item.kind];
    return !!(L && L.tabs.indexOf(item.path) >= 0);
  }

  QEL.on("tab-closed", function (d) {
    if (!d || !d.kind || !d.path) return;
    closed = closed.filter(function (c) { return !same(c, d); });
    closed.push({ kind: d.kind, path: d.path });
    if (closed.length > KEEP) closed.shift();
  });
  // A moved or deleted item is not to come back under its old name.
  function forget(kind, path) {
    closed = closed.filter(function (c) { return !(c.kind === kind && (c.path === path || c.path.indexOf(path + "/") === 0)); });
  }
  QEL.on("tab-forget", function (d) { if (d) forget(d.kind, d.path); });
  QEL.on("doc-deleted", function (d) { if (d) forget("doc", d.path); });

  QEL.keymap.handle("reopen-tab", function () {
    if (QEL.dialog.anyOpen()) return false;
    while (closed.length) {
      var item = closed.pop();
      if (isOpen(item)) continue;
      if (item.kind === "doc") QEL.emit("open-doc", { path: item.path });
      else QEL.emit("open-asset", { kind: item.kind, path: item.path });
      return true;
    }
    return false;
  });
  QEL.tabs = { closed: function () { return closed.slice(); } };
})();
