"use strict";
// The documents view of the side bar: the tree of personal/post with its
// custom order, and what is done to its entries (create, rename, move by
// drag and drop or by the menu, reorder, delete); the home screen's recent
// and favourite documents; and the resolution of links to documents.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  var h = QEL.h;
  var ROOT = "personal/post";

  var S = {
    tree: [],
    loaded: false,
    expanded: {},     // folder path -> true
    selected: "",
    current: ROOT,    // the folder new entries go to
    recent: null,
    favorites: null,
    chats: null,      // the newest conversations; null when the route has none
    drag: null,       // the dragged entry's path
  };
  var els = {};

  // ---- Paths ----------------------------------------------------------------------

  function parentOf(path) {
    var i = path.lastIndexOf("/");
    var p = i < 0 ? "" : path.slice(0, i);
    return p.length <= ROOT.length ? ROOT : p;
  }
  function baseOf(path) { return path.slice(path.lastIndexOf("/") + 1); }
  function stripMd(name) { return name.replace(/\.md$/i, ""); }
  // Names as every view shows them (QEL.docPath).
  var display = QEL.docPath.display, folderDisplay = QEL.docPath.folder, fileTitle = QEL.docPath.title;
  // Every path equal to `from` or below it, rewritten below `to`.
  function rewrite(path, from, to) {
    if (path === from) return to;
    if (path.indexOf(from + "/") === 0) return to + path.slice(from.length);
    return path;
  }

  function walk(nodes, fn, parent) {
    (nodes || []).forEach(function (n) {
      fn(n, parent || ROOT);
      if (n.children) walk(n.children, fn, n.path);
    });
  }
  function findNode(path) {
    var hit = null;
    walk(S.tree, function (n) { if (n.path === path) hit = n; });
    return hit;
  }
  function childrenOf(folder) {
    if (folder === ROOT) return S.tree;
    var n = findNode(folder);
    return n ? n.children || [] : [];
  }
  function documents() {
    var out = [];
    walk(S.tree, function (n) { if (n.type === "file") out.push(n.path); });
    return out;
  }

  // A link's target among the documents of the tree: the first rule that
  // finds one wins; "" when none does.
  function resolveLink(target) {
    var tgt = String(target || "").replace(/[#?].*$/, "");
    try { tgt = decodeURIComponent(tgt); } catch (e) { /* keep it as written */ }
    tgt = tgt.replace(/\\/g, "/").replace(/^\.\//, "").replace(/^\//, "");
    if (!tgt) return "";
    var docs = documents();
    var bare = stripMd(tgt);
    var i;
    for (i = 0; i < docs.length; i++) if (docs[i] === tgt || docs[i] === tgt + ".md") return docs[i];
    for (i = 0; i < docs.length; i++) {
      var d = docs[i];
      if (d.endsWith("/" + tgt) || d.endsWith("/" + tgt + ".md")) return d;
    }
    for (i = 0; i < docs.length; i++) if (display(docs[i]) === bare) return docs[i];
    var name = stripMd(baseOf(tgt)).toLowerCase();
    var same = docs.filter(function (d) { return stripMd(baseOf(d)).toLowerCase() === name; });
    return same.length === 1 ? same[0] : "";
  }

  // A free path for `name` in `folder`: name, then "name (1)" ... "name
  // (200)", then "name (<ms>)".
  function freeDocPath(folder, name) {
    // A name in another letter case is taken too: the server refuses it.
    var taken = {};
    childrenOf(folder).forEach(function (n) { taken[QEL.foldName(n.name)] = true; });
    var free = function (base) { return !taken[QEL.foldName(base)]; };
    var path = folder + "/" + name;
    if (free(name)) return path;
    var stem = stripMd(name);
    for (var n = 1; n <= 200; n++) {
      path = folder + "/" + stem + " (" + n + ").md";
      if (free(baseOf(path))) return path;
    }
    return folder + "/" + stem + " (" + Date.now() + ").md";
  }

  // A valid target folder for moving `entry`: not itself, not inside it,
  // not already its folder.
  function canMoveInto(entry, folder) {
    if (folder === entry || folder.indexOf(entry + "/") === 0) return false;
    return parentOf(entry) !== folder;
  }

  // ---- Loading ----------------------------------------------------------------------

  function loadTree() {
    return QEL.api("GET", "/api/dir").then(function (r) {
      if (!r.ok) {
        if (els.status) els.status.textContent = r.error;
        return;
      }
      S.tree = r.data.tree || [];
      S.loaded = true;
      render();
    });
  }

  var ASSET_KINDS = [["whiteboard", "/api/whiteboards"], ["mindmap", "/api/mindmaps"], ["sheet", "/api/sheets"]];
  var HOME_RECENT = 10;

  // The newest items of a library tree: {kind, path, title, when}.
  function assetItems(kind, nodes, out) {
    (nodes || []).forEach(function (n) {
      if (n.type === "dir") assetItems(kind, n.children, out);
      else if (n.updated_at) out.push({ kind: kind, path: n.path, title: n.name, when: n.updated_at });
    });
    return out;
  }

  // The recent documents merged with the newest library items by time, and
  // the favourites.
  function loadHome() {
    var assets = ASSET_KINDS.map(function (k) {
      return QEL.api("GET", k[1]).then(function (r) { return r.ok ? assetItems(k[0], r.data.tree, []) : []; });
    });
    return Promise.all([
      QEL.api("GET", "/api/doc/recent?limit=8"),
      QEL.api("GET", "/api/favorites?limit=8"),
      loadChats(),
    ].concat(assets)).then(function (rs) {
      var docs = (rs[0].ok ? rs[0].data.docs || [] : []).map(function (d) {
        return { kind: "doc", path: d.rel_path, title: d.title, when: d.modified_at };
      });
      var items = docs.concat.apply(docs, rs.slice(3));
      items.sort(function (a, b) { return (Date.parse(b.when) || 0) - (Date.parse(a.when) || 0); });
      S.recent = items.slice(0, HOME_RECENT);
      S.favorites = rs[1].ok ? rs[1].data.docs || [] : [];
      QEL.home.render();
    });
  }

  // The recent conversations of the assistant; nothing shows when the list
  // cannot be had (no assistant in this build answers 404).
  var HOME_CHATS = 8;
  function loadChats() {
    return QEL.api("GET", "/api/chat/sessions").then(function (r) {
      var list = r.ok && Array.isArray(r.data.conversations) ? r.data.conversations : [];
      S.chats = list.slice(0, HOME_CHATS);
    });
  }

  function reloadAll() {
    loadTree();
    loadHome();
  }

  function persistExpanded() {
    var list = Object.keys(S.expanded).filter(function (k) { return S.expanded[k]; });
    QEL.store.setJSON("qel_expanded", list);
    QEL.prefs.save({ sidebar: { expanded: list } });
  }

  // Expands the folders above `path` so that its row shows.
  function reveal(path) {
    for (var p = parentOf(path); p !== ROOT; p = parentOf(p)) S.expanded[p] = true;
    persistExpanded();
  }

  function setExpanded(path, on) {
    if (on) S.expanded[path] = true;
    else delete S.expanded[path];
    persistExpanded();
    render();
  }

  function select(path) {
    S.selected = path;
    S.current = path ? parentOf(path) : ROOT;
    render();
  }

  // Rewrites the page's paths after a move or rename.
  function moved(from, to) {
    var next = {};
    Object.keys(S.expanded).forEach(function (k) { next[rewrite(k, from, to)] = true; });
    S.expanded = next;
    persistExpanded();
    S.selected = rewrite(S.selected, from, to);
    S.current = rewrite(S.current, from, to);
    QEL.docEditor.renamed(from, to);
  }

  // ---- Operations -----------------------------------------------------------------

  // A name typed for a new or renamed entry: the shared rule, with the
  // name the file gets (with ".md" and a free-name suffix) for what every
  // system must hold.
  function nameCheck(name, fileName) {
    return QEL.nameError(name, { file: fileName });
  }
  // The refusal of `name` for an entry of `folder` that another entry
  // there holds, in this or another letter case; `self` (a renamed entry)
  // does not count.
  function clash(folder, name, self) {
    if (name !== self && findNode(folder + "/" + name)) return QEL.t("names.exists");
    return QEL.caseTwinError(name, childrenOf(folder).map(function (n) { return n.name; }), self);
  }
  function withMd(name) { return /\.md$/i.test(name) ? name : name + ".md"; }

  // The dialogs below stay open while their request runs and show what
  // the server refused; a refusal because the name was taken meanwhile
  // reloads the tree first, so that the next try sees it.
  function refusal(r) {
    return (r.status === 409 ? loadTree() : Promise.resolve()).then(function () { return r.error; });
  }

  function newDoc(folder) {
    folder = folder || S.current;
    var pathOf = function (name) { return freeDocPath(folder, withMd(name)); };
    var made = "";
    return QEL.promptName({
      title: t("newDoc"), path: display(folder), placeholder: t("docName"), ok: t("create"),
      validate: function (name) { return nameCheck(name, baseOf(pathOf(name))); },
      submit: function (name) {
        var path = pathOf(name);
        var content = "# " + stripMd(baseOf(path)) + "\n\n";
        return QEL.api("POST", "/api/doc", { path: path, content: content, base_revision: "none" }).then(function (r) {
          if (!r.ok) return refusal(r);
          made = path;
          return "";
        });
      },
    }).then(function () {
      if (!made) return;
      if (folder !== ROOT) S.expanded[folder] = true;
      S.selected = made;
      S.current = parentOf(made);
      return loadTree().then(function () {
        QEL.docs.open(made);
        loadHome();
      });
    });
  }

  function newFolder(folder) {
    folder = folder || S.current;
    var made = "";
    return QEL.promptName({
      title: t("newFolder"), path: display(folder), placeholder: t("folderName"), ok: t("create"),
      validate: function (name) { return nameCheck(name) || clash(folder, name); },
      submit: function (name) {
        var path = folder + "/" + name;
        return QEL.api("POST", "/api/dir", { path: path }).then(function (r) {
          if (!r.ok) return refusal(r);
          made = path;
          return "";
        });
      },
    }).then(function () {
      if (!made) return;
      S.expanded[made] = true;
      if (folder !== ROOT) S.expanded[folder] = true;
      persistExpanded();
      S.selected = made;
      S.current = parentOf(made);
      return loadTree();
    });
  }

  function rename(path) {
    var node = findNode(path);
    if (!node) return Promise.resolve();
    var isDir = node.type === "dir";
    var old = isDir ? node.name : stripMd(node.name);
    var fileName = function (name) { return isDir ? name : withMd(name); };
    var to = "", reply = null;
    return QEL.promptName({
      title: t("rename"), path: display(parentOf(path)), value: old, ok: t("rename"),
      validate: function (name) {
        if (name === old) return "";
        return nameCheck(name, fileName(name)) || clash(parentOf(path), fileName(name), baseOf(path));
      },
      submit: function (name) {
        if (name === old) return "";
        var open = QEL.docEditor.currentPath();
        var holds = path === open || path === parentOf(open);
        // The open document goes to its file first either way: the rename
        // may rewrite its links to the entry.
        return QEL.docEditor.flush(!holds).then(function (saved) {
          if (!saved && holds && QEL.docEditor.state.sync.blocked()) return QEL.t("sync.resolveFirst");
          return QEL.api("POST", "/api/rename", { src: path, new_name: name }).then(function (r) {
            if (!r.ok) return refusal(r);
            to = r.data.path;
            reply = r.data;
            return "";
          });
        });
      },
    }).then(function () {
      if (!to) return;
      moved(path, to);
      linksFollowed(reply);
      reloadAll();
    });
  }

  // What a move or rename did to the links that named the entry in other
  // documents: how many files now name its new place, and which changed
  // elsewhere meanwhile and were left as they were. An open editor of a
  // rewritten file fills from it again (or, holding changes, shows its bar).
  function linksFollowed(data) {
    var done = data && Array.isArray(data.links_rewritten_paths) ? data.links_rewritten_paths : [];
    var skipped = data && Array.isArray(data.links_skipped) ? data.links_skipped : [];
    var name = display(data.path);
    if (done.length) QEL.toast(t("linksRewritten", { count: done.length, name: name }), { kind: "success" });
    if (skipped.length) {
      var names = skipped.map(function (p) { return display(p); }).join(t("listJoin"));
      QEL.toast(t("linksSkipped", { count: skipped.length, name: name, names: names }), { kind: "error", timeout: 10000 });
    }
    if (!done.length) return;
    done.forEach(function (p) { QEL.itemSync.announce("doc", p, ""); });
    QEL.itemSync.check();
  }

  function moveTo(path, folder, ask) {
    var confirmed = ask === false ? Promise.resolve(true) : QEL.confirm({
      title: t("move"),
      message: t("moveAsk", { name: display(path), folder: display(folder) }),
      ok: t("move"),
    });
    return confirmed.then(function (yes) {
      if (!yes) return null;
      return QEL.docEditor.flush().then(function () {
        return QEL.api("POST", "/api/move", { src: path, dst_dir: folder });
      }).then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); loadTree(); return null; }
        if (folder !== ROOT) S.expanded[folder] = true;
        moved(path, r.data.path);
        linksFollowed(r.data);
        return r.data.path;
      });
    });
  }

  // Drops `path` before or after `sibling`: moved into the sibling's folder
  // first when it lives elsewhere, then the folder's order is stored.
  function reorder(path, sibling, after) {
    var folder = parentOf(sibling);
    var step = parentOf(path) === folder ? Promise.resolve(path) : moveTo(path, folder);
    return step.then(function (now) {
      if (!now) return;
      return (parentOf(path) === folder ? Promise.resolve() : loadTree()).then(function () {
        var name = baseOf(now);
        var names = childrenOf(folder).map(function (n) { return n.name; }).filter(function (n) { return n !== name; });
        var at = names.indexOf(baseOf(sibling));
        if (at < 0) names.push(name);
        else names.splice(after ? at + 1 : at, 0, name);
        return QEL.api("POST", "/api/order", { parent: folder, names: names }).then(function (r) {
          if (!r.ok) QEL.toast(t("orderFailed") + r.error, { kind: "error" });
          return loadTree();
        });
      });
    });
  }

  function remove(path) {
    var node = findNode(path);
    if (!node) return Promise.resolve();
    var isDir = node.type === "dir";
    return QEL.confirm({
      title: isDir ? t("deleteFolder") : t("deleteDoc"),
      message: t(isDir ? "deleteFolderAsk" : "deleteDocAsk", { name: display(path) }),
      ok: t("delete"),
      danger: true,
    }).then(function (yes) {
      if (!yes) return;
      var q = new URLSearchParams({ path: path });
      return QEL.api("DELETE", (isDir ? "/api/dir?" : "/api/doc?") + q).then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
        var open = QEL.docEditor.currentPath();
        if (open && rewrite(open, path, "\u0000") !== open) QEL.docEditor.close(true);
        if (S.selected === path) select("");
        reloadAll();
        QEL.emit("doc-deleted", { path: path });
      });
    });
  }

  function folderPicker(anchor, path) {
    var entries = [];
    if (canMoveInto(path, ROOT)) entries.push({ label: t("root"), onClick: function () { moveTo(path, ROOT, false).then(afterMove); } });
    walk(S.tree, function (n) {
      if (n.type !== "dir" || !canMoveInto(path, n.path)) return;
      entries.push({ label: display(n.path), onClick: function () { moveTo(path, n.path, false).then(afterMove); } });
    });
    if (!entries.length) entries.push({ note: t("noTarget") });
    QEL.menu.open(anchor, [{ heading: t("moveTo") }].concat(entries));
  }
  function afterMove(p) { if (p) reloadAll(); }

  // What can be made in a folder: documents, folders, imports.
  function folderEntries(folder) {
    var entries = [
      { label: t("newDoc"), onClick: function () { newDoc(folder); } },
      { label: t("newFolder"), onClick: function () { newFolder(folder); } },
    ];
    if (QEL.docImport) entries = entries.concat([{ separator: true }], QEL.docImport.menuEntries(folder));
    return entries;
  }

  function contextMenu(anchor, node) {
    var isDir = node.type === "dir";
    var entries = [];
    if (isDir) {
      entries = folderEntries(node.path);
      entries.push({ separator: true });
    } else {
      entries.push({ label: t("open"), onClick: function () { QEL.docs.open(node.path); } });
      entries.push({ label: t("history"), onClick: function () { QEL.history.open("doc", node.path); } });
    }
    entries.push({ label: t("rename"), hint: "F2", onClick: function () { rename(node.path); } });
    entries.push({ label: t("moveTo") + "…", onClick: function () { folderPicker(anchor, node.path); } });
    entries.push({ separator: true });
    entries.push({ label: t("delete"), hint: "Del", onClick: function () { remove(node.path); } });
    QEL.menu.open(anchor, entries);
  }

  // ---- The tree ---------------------------------------------------------------------

  function row(node, depth) {
    var isDir = node.type === "dir";
    var open = isDir && !!S.expanded[node.path];
    var isOpen = node.path === QEL.docEditor.currentPath();
    var el = h("div", {
      class: "tree-row" + (isDir ? " dir" : " file") + (isOpen ? " open" : ""),
      role: "treeitem",
      tabindex: node.path === (S.selected || firstPath()) ? "0" : "-1",
      draggable: "true",
      "aria-selected": String(node.path === S.selected),
      "aria-expanded": isDir ? String(open) : null,
      "aria-level": String(depth + 1),
      title: display(node.path),
      dataset: { path: node.path, type: node.type },
    });
    el.style.paddingLeft = 8 + depth * 16 + "px";
    el.appendChild(h("span", { class: "tree-twisty" }, isDir ? QEL.icon(open ? "chevron-down" : "chevron-right") : null));
    el.appendChild(QEL.icon(isDir ? (open ? "folder-open" : "folder") : "file"));
    el.appendChild(h("span", { class: "tree-name" }, isDir ? node.name : stripMd(node.name)));
    var frag = document.createDocumentFragment();
    frag.appendChild(el);
    if (open) (node.children || []).forEach(function (c) { frag.appendChild(row(c, depth + 1)); });
    return frag;
  }

  function firstPath() { return S.tree.length ? S.tree[0].path : ""; }

  function render() {
    if (!els.tree) return;
    var focused = document.activeElement && els.tree.contains(document.activeElement) ? document.activeElement.dataset.path : "";
    els.tree.textContent = "";
    S.tree.forEach(function (n) { els.tree.appendChild(row(n, 0)); });
    els.empty.hidden = !S.loaded || S.tree.length > 0;
    if (focused) {
      var again = rowOf(focused);
      if (again) again.focus();
    }
  }

  function rowOf(path) {
    var rows = els.tree.querySelectorAll(".tree-row");
    for (var i = 0; i < rows.length; i++) if (rows[i].dataset.path === path) return rows[i];
    return null;
  }

  function activate(node) {
    select(node.path);
    if (node.type === "dir") setExpanded(node.path, !S.expanded[node.path]);
    else QEL.docs.open(node.path);
  }

  function onKey(e) {
    var el = e.target.closest(".tree-row");
    if (!el) return;
    var rows = Array.prototype.slice.call(els.tree.querySelectorAll(".tree-row"));
    var i = rows.indexOf(el);
    var node = findNode(el.dataset.path);
    if (!node) return;
    var go = function (r) { if (r) { rows.forEach(function (x) { x.tabIndex = -1; }); r.tabIndex = 0; r.focus(); } };
    if (e.key === "ArrowDown") go(rows[i + 1]);
    else if (e.key === "ArrowUp") go(rows[i - 1]);
    else if (e.key === "ArrowRight" && node.type === "dir") {
      if (!S.expanded[node.path]) setExpanded(node.path, true);
      else go(rows[i + 1]);
    } else if (e.key === "ArrowLeft") {
      if (node.type === "dir" && S.expanded[node.path]) setExpanded(node.path, false);
      else go(rowOf(parentOf(node.path)));
    } else if (e.key === "Enter") activate(node);
    else if (e.key === "F2") rename(node.path);
    else if (e.key === "Delete") remove(node.path);
    else if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) contextMenu(el, node);
    else return;
    e.preventDefault();
  }

  // Where a drop over a row lands: "before" or "after" a sibling, or "into"
  // a folder (its middle half).
  function dropZone(e, el) {
    var r = el.getBoundingClientRect();
    var y = (e.clientY - r.top) / r.height;
    if (el.dataset.type === "dir") return y < 0.25 ? "before" : y > 0.75 ? "after" : "into";
    return y < 0.5 ? "before" : "after";
  }

  function dropAllowed(src, zone, target) {
    if (!src || src === target) return false;
    if (zone === "into") return canMoveInto(src, target);
    if (target.indexOf(src + "/") === 0) return false;
    var folder = parentOf(target);
    return folder === parentOf(src) || canMoveInto(src, folder);
  }

  function clearDrop() {
    els.tree.querySelectorAll(".drop-before, .drop-after, .drop-into").forEach(function (x) {
      x.classList.remove("drop-before", "drop-after", "drop-into");
    });
    els.view.classList.remove("drop-root");
  }

  function wireTree() {
    els.tree.addEventListener("click", function (e) {
      var el = e.target.closest(".tree-row");
      if (!el) return;
      var node = findNode(el.dataset.path);
      if (node) activate(node);
    });
    // The blank area stands for the root folder.
    els.view.addEventListener("contextmenu", function (e) {
      var el = e.target.closest(".tree-row");
      if (!el) {
        if (e.target.closest(".side-section-head")) return;
        e.preventDefault();
        // A point at the pointer holds the menu there.
        var at = h("span", { class: "menu-point", "aria-hidden": "true" });
        at.style.left = e.clientX + "px";
        at.style.top = e.clientY + "px";
        document.body.appendChild(at);
        QEL.menu.open(at, folderEntries(ROOT), { onClose: function () { at.remove(); } });
        return;
      }
      e.preventDefault();
      var node = findNode(el.dataset.path);
      if (node) { select(node.path); contextMenu(rowOf(node.path) || el, node); }
    });
    els.tree.addEventListener("keydown", onKey);
    els.view.addEventListener("dragstart", function (e) {
      var el = e.target.closest && e.target.closest(".tree-row");
      if (!el) return;
      S.drag = el.dataset.path;
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", display(el.dataset.path));
      el.classList.add("dragging");
    });
    els.view.addEventListener("dragend", function () {
      S.drag = null;
      clearDrop();
      els.tree.querySelectorAll(".dragging").forEach(function (x) { x.classList.remove("dragging"); });
    });
    els.view.addEventListener("dragover", function (e) {
      if (!S.drag) return;
      clearDrop();
      var el = e.target.closest && e.target.closest(".tree-row");
      if (el) {
        var zone = dropZone(e, el);
        if (!dropAllowed(S.drag, zone, el.dataset.path)) return;
        el.classList.add("drop-" + zone);
      } else {
        if (!canMoveInto(S.drag, ROOT)) return;
        els.view.classList.add("drop-root");
      }
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
    });
    els.view.addEventListener("dragleave", function (e) {
      if (!els.view.contains(e.relatedTarget)) clearDrop();
    });
    els.view.addEventListener("drop", function (e) {
      var src = S.drag;
      if (!src) return;
      e.preventDefault();
      clearDrop();
      S.drag = null;
      var el = e.target.closest && e.target.closest(".tree-row");
      if (!el) {
        if (canMoveInto(src, ROOT)) moveTo(src, ROOT).then(afterMove);
        return;
      }
      var zone = dropZone(e, el);
      var target = el.dataset.path;
      if (!dropAllowed(src, zone, target)) return;
      if (zone === "into") moveTo(src, target).then(afterMove);
      else reorder(src, target, zone === "after").then(loadHome);
    });
  }

  // ---- The home screen --------------------------------------------------------------

  // One entry of a home list: a document, or an item of a library.
  function homeRow(item, sub) {
    var isDoc = item.kind === "doc";
    var b = h("button", { type: "button", class: "home-row", title: isDoc ? display(item.path) : item.path, dataset: { kind: item.kind } },
      QEL.icon(isDoc ? "file" : item.kind),
      h("span", { class: "home-row-title" }, item.title || (isDoc ? fileTitle(item.path) : item.path)),
      h("span", { class: "home-row-sub" }, sub));
    b.addEventListener("click", function () {
      if (isDoc) QEL.docs.open(item.path);
      else QEL.emit("open-asset", { kind: item.kind, path: item.path });
    });
    return b;
  }

  // A conversation opens in the assistant.
  function chatRow(c) {
    var b = h("button", { type: "button", class: "home-row", dataset: { kind: "chat", id: String(c.id) } },
      QEL.icon("chat"),
      h("span", { class: "home-row-title" }, c.title || t("untitledChat")),
      h("span", { class: "home-row-sub" }, whenText(c.updated_at || c.created_at)));
    b.addEventListener("click", function () { QEL.emit("open-chat", { id: c.id, title: c.title || "" }); });
    return b;
  }

  function whenText(iso) {
    var ms = Date.parse(iso || "");
    return isNaN(ms) ? "" : QEL.timeAgo(ms);
  }

  function homeSection() {
    if (!QEL.state.vault && !S.loaded) return null;
    var wrap = h("div", { class: "home-docs" });
    var head = h("div", { class: "home-heading-row" }, h("h2", { class: "home-heading" }, t("recent")));
    var add = h("button", { type: "button", class: "btn small" }, QEL.icon("plus"), t("newDoc"));
    add.addEventListener("click", function () { QEL.docs.show(); newDoc(ROOT); });
    head.appendChild(add);
    wrap.appendChild(head);
    var recent = S.recent || [];
    if (S.recent && !recent.length) {
      var make = h("button", { type: "button", class: "btn primary" }, t("firstDoc"));
      make.addEventListener("click", function () { QEL.docs.show(); newDoc(ROOT); });
      wrap.appendChild(h("div", { class: "home-empty" }, h("span", null, t("emptyVault")), make));
    } else {
      var list = h("div", { class: "home-rows" });
      recent.forEach(function (d) {
        var where = d.kind === "doc" ? folderDisplay(d.path) : t("kinds." + d.kind);
        list.appendChild(homeRow(d, [where, whenText(d.when)].filter(Boolean).join(" · ")));
      });
      wrap.appendChild(list);
    }
    var favs = S.favorites || [];
    if (favs.length) {
      wrap.appendChild(h("h2", { class: "home-heading" }, t("favorites")));
      var fl = h("div", { class: "home-rows" });
      favs.forEach(function (d) {
        fl.appendChild(homeRow({ kind: "doc", path: d.rel_path, title: d.title }, folderDisplay(d.rel_path)));
      });
      wrap.appendChild(fl);
    }
    var chats = S.chats || [];
    if (chats.length) {
      wrap.appendChild(h("h2", { class: "home-heading" }, t("chats")));
      var cl = h("div", { class: "home-rows home-chats" });
      chats.forEach(function (c) { cl.appendChild(chatRow(c)); });
      wrap.appendChild(cl);
    }
    return wrap;
  }

  // ---- Mounting ---------------------------------------------------------------------

  function toolBtn(icon, title, onClick) {
    var b = h("button", { type: "button", class: "icon-btn", title: title, "aria-label": title }, QEL.icon(icon));
    b.addEventListener("click", onClick);
    return b;
  }

  function mount() {
    var side = QEL.$("sideViews");
    if (!side) return false;
    els.tree = h("div", { class: "tree", role: "tree", "aria-label": t("title") });
    els.status = h("div", { class: "side-empty", role: "status" });
    var first = h("button", { type: "button", class: "btn small" }, t("firstDoc"));
    first.addEventListener("click", function () { newDoc(ROOT); });
    // Where documents live, and the way to bring a folder of them in.
    var bring = h("button", { type: "button", class: "btn small" }, QEL.t("docImport.folder"));
    bring.addEventListener("click", function () { if (QEL.docImport) QEL.docImport.start("folder", ROOT); });
    els.empty = h("div", { class: "tree-empty", hidden: true }, h("p", null, t("emptyTree")),
      h("p", null, t("emptyTreeWhere", { path: ROOT, action: QEL.t("docImport.folder") })),
      h("div", { class: "tree-empty-actions" }, first, bring));
    var head = h("div", { class: "side-section-head" }, h("span", null, t("title")),
      h("span", { class: "side-actions" },
        toolBtn("file-plus", t("newDoc"), function () { newDoc(); }),
        toolBtn("folder-plus", t("newFolder"), function () { newFolder(); }),
        toolBtn("collapse", t("collapseAll"), function () { S.expanded = {}; persistExpanded(); render(); })));
    els.view = h("section", { id: "viewExplorer", class: "side-view docs-view", hidden: true },
      h("div", { class: "side-section docs-section" }, head, els.tree, els.empty, els.status));
    side.insertBefore(els.view, side.firstChild);
    wireTree();
    return true;
  }

  if (!mount()) return;
  (QEL.store.getJSON("qel_expanded") || []).forEach(function (p) { if (typeof p === "string") S.expanded[p] = true; });

  QEL.views.register({ id: "explorer", icon: "book", title: "docs.title", action: "view-explorer", element: els.view,
    onShow: function () { if (!S.loaded) loadTree(); } });
  // The documents view goes first on the activity bar.
  var bar = QEL.$("activityViews");
  var mine = bar && bar.lastChild;
  if (mine && bar.firstChild !== mine) bar.insertBefore(mine, bar.firstChild);

  QEL.keymap.handle("view-explorer", function () {
    if (QEL.dialog.anyOpen()) return false;
    return QEL.views.show("explorer");
  });
  QEL.home.addSection(homeSection);
  // The tree's selection follows the pane: the document it shows is the
  // one selected.
  QEL.on("doc-open", function (d) {
    if (d && d.path && d.path !== S.selected) {
      S.selected = d.path;
      S.current = parentOf(d.path);
    }
    render();
  });
  QEL.on("doc-saved", function () { if (!QEL.docEditor.state.path || QEL.main.current() === QEL.$("home")) loadHome(); });
  QEL.on("favorites-changed", loadHome);
  QEL.on("main", function (id) { if (id === "home") loadHome(); });
  QEL.on("chats-changed", loadHome);
  QEL.on("trash-restored", reloadAll);

  QEL.home.hold(Promise.all([QEL.prefs.ready, QEL.vault.ready]).then(function (got) {
    var prefs = got[0];
    var exp = prefs && prefs.sidebar && prefs.sidebar.expanded;
    if (!QEL.store.get("qel_expanded") && Array.isArray(exp)) exp.forEach(function (p) { S.expanded[p] = true; });
    var view = QEL.store.get("qel_sidebar_view") || (prefs && prefs.sidebar && prefs.sidebar.view) || "explorer";
    if (view === "explorer" || !QEL.views.list().some(function (v) { return v.id === view; })) QEL.views.show("explorer");
    return loadTree();
  }).then(function () {
    var home = loadHome();
    var last = QEL.store.get("qel_doc_last");
    if (last && findNode(last)) QEL.docs.open(last);
    return home;
  }));

  QEL.docs = {
    state: S,
    ROOT: ROOT,
    // Selected at once; when the pane keeps the document it shows (its save
    // failed, or its bar stands), so does the selection.
    open: function (path) {
      select(path);
      return QEL.docEditor.open(path).then(function (ok) {
        var shown = QEL.docEditor.currentPath();
        if (!ok && shown && shown !== path && S.selected === path) select(shown);
        return ok;
      });
    },
    show: function () { return QEL.views.show("explorer"); },
    reload: reloadAll,
    loadTree: loadTree,
    reveal: reveal,
    newDoc: newDoc,
    newFolder: newFolder,
    rename: rename,
    remove: remove,
    moveTo: moveTo,
    reorder: reorder,
    resolveLink: resolveLink,
    freeDocPath: freeDocPath,
    // Whether the tree holds an entry at `path`.
    has: function (path) { return !!findNode(path); },
    canMoveInto: canMoveInto,
    display: display,
    folderDisplay: folderDisplay,
    fileTitle: fileTitle,
    parentOf: parentOf,
  };
})();
