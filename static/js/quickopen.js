"use strict";
// Quick open: a dialog that finds documents, whiteboards and mind maps by
// name as the user types and opens the one chosen (`quick-open`, Ctrl+P).
// The names come from the document tree and the two libraries the page
// holds; nothing is asked of the server while typing.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("quickopen." + key, vars); };
  var h = QEL.h;
  var LIMIT = 50;
  var KINDS = ["whiteboard", "mindmap"];

  var els = {};
  var S = { items: [], shown: [], active: 0 };

  function walkDocs(nodes, out) {
    (nodes || []).forEach(function (n) {
      if (n.type === "file") out.push({ kind: "doc", path: n.path, name: QEL.docs.fileTitle(n.path), where: QEL.docs.display(n.path) });
      if (n.children) walkDocs(n.children, out);
    });
  }

  function collect() {
    var out = [];
    if (QEL.docs && QEL.docs.state) walkDocs(QEL.docs.state.tree, out);
    var libs = (QEL.assets && QEL.assets.libs) || {};
    KINDS.forEach(function (kind) {
      var L = libs[kind];
      if (!L) return;
      L.items.forEach(function (n) { out.push({ kind: kind, path: n.path, name: n.name, where: n.path }); });
    });
    return out;
  }

  // What the page holds may be stale or not loaded yet: load it once per
  // opening, showing what is there meanwhile.
  function refresh() {
    var waits = [];
    if (QEL.docs && QEL.docs.loadTree) waits.push(QEL.docs.loadTree());
    var libs = (QEL.assets && QEL.assets.libs) || {};
    KINDS.forEach(function (kind) { if (libs[kind]) waits.push(libs[kind].load()); });
    return Promise.all(waits.map(function (p) { return Promise.resolve(p).catch(function () {}); }));
  }

  // Lower is better; -1 leaves the item out.
  function score(item, q) {
    if (!q) return 5;
    var name = item.name.toLowerCase(), where = item.where.toLowerCase();
    if (name === q) return 0;
    if (name.indexOf(q) === 0) return 1;
    if (name.indexOf(q) >= 0) return 2;
    if (where.indexOf(q) >= 0) return 3;
    // The letters in order, anywhere in the path.
    var at = 0;
    for (var i = 0; i < where.length && at < q.length; i++) if (where[i] === q[at]) at++;
    return at === q.length ? 4 : -1;
  }

  function filter(query) {
    var q = query.trim().toLowerCase();
    var scored = [];
    S.items.forEach(function (item) {
      var s = score(item, q);
      if (s >= 0) scored.push({ item: item, s: s });
    });
    scored.sort(function (a, b) {
      return a.s - b.s || a.item.where.length - b.item.where.length || (a.item.where < b.item.where ? -1 : a.item.where > b.item.where ? 1 : 0);
    });
    return scored.slice(0, LIMIT).map(function (x) { return x.item; });
  }

  var ICON = { doc: "file", whiteboard: "whiteboard", mindmap: "mindmap" };

  function render() {
    S.shown = filter(els.input.value);
    if (S.active >= S.shown.length) S.active = Math.max(0, S.shown.length - 1);
    els.list.textContent = "";
    if (!S.shown.length) {
      els.list.appendChild(h("div", { class: "side-empty" }, t(S.items.length ? "none" : "empty")));
      return;
    }
    S.shown.forEach(function (item, i) {
      var folder = item.where.lastIndexOf("/") > 0 ? item.where.slice(0, item.where.lastIndexOf("/")) : "";
      var row = h("div", {
        class: "qo-item" + (i === S.active ? " active" : ""), role: "option", id: "qoItem" + i,
        "aria-selected": String(i === S.active), dataset: { index: String(i) },
      }, QEL.icon(ICON[item.kind]), h("span", { class: "qo-name" }, item.name),
      h("span", { class: "qo-where" }, item.kind === "doc" ? folder : t("kind." + item.kind) + (folder ? " · " + folder : "")));
      row.addEventListener("mousedown", function (e) { e.preventDefault(); });
      row.addEventListener("click", function () { choose(i); });
      els.list.appendChild(row);
    });
    els.input.setAttribute("aria-activedescendant", "qoItem" + S.active);
    var active = els.list.children[S.active];
    if (active && active.scrollIntoView) active.scrollIntoView({ block: "nearest" });
  }

  function choose(i) {
    var item = S.shown[i];
    if (!item) return;
    QEL.dialog.close(els.dlg);
    if (item.kind === "doc") QEL.emit("open-doc", { path: item.path });
    else QEL.emit("open-asset", { kind: item.kind, path: item.path });
  }

  function onKey(e) {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!S.shown.length) return;
      S.active = (S.active + (e.key === "ArrowDown" ? 1 : -1) + S.shown.length) % S.shown.length;
      render();
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(S.active);
    }
  }

  function mount() {
    els.input = h("input", {
      type: "search", class: "field qo-input", id: "quickOpenInput", autocomplete: "off", spellcheck: "false",
      role: "combobox", "aria-expanded": "true", "aria-controls": "quickOpenList", "aria-label": t("title"),
    });
    els.list = h("div", { class: "qo-list", id: "quickOpenList", role: "listbox" });
    els.dlg = h("dialog", { id: "dlgQuickOpen", class: "dialog quick-open", "aria-label": t("title") }, els.input, els.list);
    els.input.addEventListener("input", function () { S.active = 0; render(); });
    els.input.addEventListener("keydown", onKey);
    // A click beside the box closes it.
    els.dlg.addEventListener("click", function (e) { if (e.target === els.dlg) QEL.dialog.close(els.dlg); });
    document.body.appendChild(els.dlg);
    refreshHint();
  }

  function refreshHint() {
    if (els.input) els.input.placeholder = t("placeholder") + QEL.keymap.hint("quick-open");
  }

  function open() {
    if (!els.dlg) mount();
    if (QEL.dialog.isOpen(els.dlg)) { els.input.select(); return true; }
    els.input.value = "";
    S.active = 0;
    S.items = collect();
    QEL.dialog.open(els.dlg, { focus: els.input });
    render();
    refresh().then(function () {
      if (!QEL.dialog.isOpen(els.dlg)) return;
      S.items = collect();
      render();
    });
    return true;
  }

  QEL.keymap.handle("quick-open", function () {
    if (QEL.dialog.anyOpen() && !(els.dlg && els.dlg.open)) return false;
    return open();
  });
  QEL.on("keymap", refreshHint);
  QEL.quickOpen = { open: open };
})();
