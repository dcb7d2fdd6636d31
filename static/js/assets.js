"use strict";
// The whiteboard, mind-map and sheet libraries: one side-bar view per kind
// (the library tree, the recent items, the favourites) and one pane of the
// main area with the open items as tabs and the kind's editor. The editors
// live in js/assets/*.js and register themselves in QEL.assets.editors:
//   load() -> Promise                    the editor's vendor scripts
//   mount(box, data, {onChange(doc)}) -> {destroy(), refresh()}
//   preview(box, data) -> {destroy()}    read-only, for the history dialog
//   blank(name) -> the document of a new item
// An open item is saved 800 ms after its last change; a pending save is
// sent at once before a rename, a move, a version action, a switch of item
// and when the page is left.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var h = QEL.h;
  var t = function (k, v) { return QEL.t("assets." + k, v); };
  var SAVE_DELAY = 800;
  var PREFS_DELAY = 300;
  var SIDE_LIMIT = 15;

  var KINDS = [
    { kind: "whiteboard", view: "Whiteboard", lower: "wb", ext: ".excalidraw.json", action: "view-whiteboard" },
    { kind: "mindmap", view: "Mindmap", lower: "mm", ext: ".smm.json", action: "view-mindmap" },
    { kind: "sheet", view: "Sheet", lower: "sh", ext: ".sheet.json", action: "view-sheet" },
  ];

  // ---- Vendor scripts, loaded once when an editor first needs them ----------------

  var manifest = null;
  var loaded = {};
  var preloaded = {};
  // A style sheet, a classic script, or (.mjs) a module script, whose load
  // event comes once it and every module it imports have run.
  function loadFile(url) {
    if (loaded[url]) return loaded[url];
    loaded[url] = new Promise(function (resolve, reject) {
      var el = /\.css$/.test(url)
        ? h("link", { rel: "stylesheet", href: url })
        : h("script", { src: url, type: /\.mjs$/.test(url) ? "module" : null });
      el.onload = function () { resolve(); };
      el.onerror = function () { delete loaded[url]; reject(new Error(url)); };
      document.head.appendChild(el);
    });
    return loaded[url];
  }
  function vendor(name) {
    manifest = manifest || fetch("/static/vendor/manifest.json").then(function (r) {
      if (!r.ok) throw new Error("manifest " + r.status);
      return r.json();
    });
    return manifest.then(function (m) {
      var entry = m[name];
      if (!entry) throw new Error("no vendor library " + name);
      // The modules the main script imports are fetched and compiled beside
      // it instead of one after another as each import is found.
      (entry.preload || []).forEach(function (f) {
        var url = "/static/vendor/" + f;
        if (preloaded[url]) return;
        preloaded[url] = true;
        document.head.appendChild(h("link", { rel: "modulepreload", href: url }));
      });
      // Style sheets and the one script of a library load side by side.
      return Promise.all(entry.files.map(function (f) { return loadFile("/static/vendor/" + f); }));
    });
  }

  // ---- Paths ----------------------------------------------------------------------

  function parentOf(path) { var i = path.lastIndexOf("/"); return i < 0 ? "" : path.slice(0, i); }
  function baseOf(path) { return path.slice(path.lastIndexOf("/") + 1); }
  function join(dir, name) { return dir ? dir + "/" + name : name; }
  function inside(path, dir) { return path === dir || path.indexOf(dir + "/") === 0; }
  // The path after a folder or item moved from `from` to `to`.
  function moved(path, from, to) { return inside(path, from) ? to + path.slice(from.length) : path; }

  // The name dialogs refuse these before anything is sent; `ext` is the
  // extension of an item's file ("" for a folder).
  function nameError(name, ext) {
    return QEL.nameError(name, { ext: ext || "", bad: t("badName") });
  }

  // ---- One library ----------------------------------------------------------------

  function Library(cfg) {
    var L = this;
    L.cfg = cfg;
    L.kind = cfg.kind;
    L.tree = [];
    L.items = [];          // every item node of the tree, flat
    L.dirs = {};           // folder path -> true
    L.loaded = false;
    L.folder = "";         // the folder new entries go to
    L.tabs = [];           // open item paths
    L.active = "";
    L.expanded = {};
    L.favs = [];
    L.doc = null;          // the open item: {path, editor, last, pending, timer, changes, at, sending, sync}
    L.saving = Promise.resolve();
    L.opening = 0;
    (QEL.store.getJSON("qel_" + L.kind + "_expanded") || []).forEach(function (p) { if (typeof p === "string") L.expanded[p] = true; });
    L.last = QEL.store.get("qel_" + L.kind + "_last") || "";
  }

  Library.prototype.tx = function (key, vars) { return t(this.kind + "." + key, vars); };
  Library.prototype.api = function (sub) { return "/api/" + this.kind + (sub ? "/" + sub : ""); };
  Library.prototype.vaultPath = function (path, dir) {
    return "personal/" + this.kind + "/" + path + (dir ? "" : this.cfg.ext);
  };
  Library.prototype.editor = function () { return QEL.assets.editors[this.kind]; };
  // The open mind map as a picture: in the desktop window through the
  // shell's save dialog, elsewhere as a download.
  function svgText(data) {
    var comma = data.indexOf(",");
    if (data.indexOf("data:") !== 0 || comma < 0) return data;
    var head = data.slice(0, comma), body = data.slice(comma + 1);
    if (/;base64$/.test(head)) {
      var bin = atob(body), bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return new TextDecoder().decode(bytes);
    }
    return decodeURIComponent(body);
  }
  Library.prototype.exportPicture = function (path, format) {
    var map = this.doc && this.doc.editor && this.doc.editor.map;
    if (!map || !map.export) return Promise.resolve();
    var name = path.split("/").pop();
    var fail = function () { QEL.toast(t("pictureFailed"), { kind: "error" }); };
    return Promise.all([map.export("svg", false, name), format === "png" ? map.export("png", false, name) : ""]).then(function (out) {
      if (!QEL.state.desktop) {
        var a = document.createElement("a");
        a.href = format === "png" ? out[1] : out[0];
        a.download = name + "." + format;
        document.body.appendChild(a);
        a.click();
        a.remove();
        return;
      }
      return QEL.api("POST", "/api/desktop/dialog/save-diagram", {
        filename: name + "." + format, preferredFormat: format, text: svgText(out[0]), png: out[1] || "",
      }).then(function (r) {
        var status = r.data && r.data.status;
        if (status === "saved") QEL.toast(t("pictureSaved"));
        else if (status !== "cancelled") fail();
      });
    }).catch(fail);
  };

  // The item in a window of its own (the desktop shell's pop-out: a second
  // request for the same item brings its window forward).
  Library.prototype.popout = function (path) {
    var name = path.split("/").pop();
    return QEL.api("POST", "/api/desktop/popout", { id: this.kind + ":" + path, title: name });
  };

  Library.prototype.load = function () {
    var L = this;
    return QEL.api("GET", "/api/" + L.kind + "s").then(function (r) {
      if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
      L.tree = r.data.tree || [];
      L.items = [];
      L.dirs = {};
      (function walk(nodes) {
        nodes.forEach(function (n) {
          if (n.type === "dir") { L.dirs[n.path] = true; walk(n.children || []); }
          else L.items.push(n);
        });
      })(L.tree);
      L.loaded = true;
      L.render();
    });
  };

  Library.prototype.loadFavs = function () {
    var L = this;
    return QEL.api("GET", "/api/asset/favorites?" + new URLSearchParams({ kind: L.kind, limit: String(SIDE_LIMIT) })).then(function (r) {
      L.favs = r.ok ? (r.data.items || []) : [];
      L.renderFavs();
      L.renderBar();
    });
  };

  Library.prototype.hasItem = function (path) {
    return this.items.some(function (n) { return n.path === path; });
  };
  // The refusal of `name` for an item (or with `dir` a folder) of `folder`
  // when another of its items (folders) holds it in another letter case;
  // `self` (a renamed entry's own name) does not count. "" when none does.
  Library.prototype.caseTwin = function (folder, name, dir, self) {
    var paths = dir ? Object.keys(this.dirs) : this.items.map(function (n) { return n.path; });
    var siblings = paths.filter(function (p) { return parentOf(p) === folder; }).map(baseOf);
    return QEL.caseTwinError(name, siblings, self);
  };
  Library.prototype.isFav = function (path) {
    return this.favs.some(function (f) { return f.path === path; });
  };

  // ---- Preferences ----------------------------------------------------------------

  Library.prototype.keepPrefs = function () {
    var L = this;
    var expanded = Object.keys(L.expanded).sort();
    QEL.store.setJSON("qel_" + L.kind + "_expanded", expanded);
    QEL.store.set("qel_" + L.kind + "_last", L.last);
    if (QEL.popout) return;
    clearTimeout(L.prefsTimer);
    L.prefsTimer = setTimeout(function () {
      var patch = {};
      patch[L.kind] = { last: L.last, expanded: expanded };
      // Sent now rather than after the shell's own delay.
      QEL.prefs.save(patch);
      QEL.prefs.flush();
    }, PREFS_DELAY);
  };

  Library.prototype.adoptPrefs = function (prefs) {
    var p = prefs && prefs[this.kind];
    if (!p) return;
    if (QEL.store.get("qel_" + this.kind + "_expanded") === null && Array.isArray(p.expanded)) {
      var L = this;
      p.expanded.forEach(function (x) { if (typeof x === "string") L.expanded[x] = true; });
    }
    if (!QEL.store.get("qel_" + this.kind + "_last") && typeof p.last === "string") this.last = p.last;
  };

  // ---- Saving ---------------------------------------------------------------------

  // Posts a JSON text as it is (an item's document is not parsed and
  // written out again); the reply as QEL.api gives it.
  function postText(url, body, keepalive) {
    var init = { method: "POST", headers: { "Content-Type": "application/json" }, body: body, credentials: "same-origin" };
    if (keepalive && body.length < 60000) init.keepalive = true;
    return window.fetch(url, init).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        return { ok: res.ok, status: res.status, data: data, error: data.error || QEL.t("common.requestFailed", { status: res.status }) };
      });
    }, function () { return { ok: false, status: 0, data: {}, error: QEL.t("common.networkError") }; });
  }

  // The editor reports its whole document after each change.
  Library.prototype.changed = function (doc, data) {
    var L = this;
    if (L.doc !== doc) return;
    var text;
    try { text = JSON.stringify(data); } catch (e) { return; }
    if (text === doc.last) return;
    // The sheet's first report is the workbook it was given, however long
    // its first drawing took on a busy machine.
    var settling = L.kind === "whiteboard" ? doc.changes === 0
      : L.kind === "sheet" ? doc.changes === 0 || Date.now() - doc.at < 700 : false;
    doc.changes++;
    doc.last = text;
    if (settling) return;
    if (L.kind === "sheet" && !(data && Array.isArray(data.data) && data.data.length)) return;
    doc.pending = text;
    clearTimeout(doc.timer);
    doc.timer = setTimeout(function () { L.save(doc); }, SAVE_DELAY);
    doc.sync.typed();
    L.setStatus("dirty");
  };

  // Sends the pending change of doc (the open item by default) now.
  Library.prototype.save = function (doc, options) {
    var L = this;
    doc = doc || L.doc;
    if (!doc) return L.saving;
    clearTimeout(doc.timer);
    doc.timer = 0;
    if (doc.pending == null) return L.saving;
    // The file changed elsewhere, or a kept draft is offered: nothing is
    // sent until the bar is answered.
    if (doc.sync.blocked()) {
      if (L.doc === doc) L.setStatus("held");
      return L.saving;
    }
    var text = doc.pending;
    var n = ++doc.taken;
    doc.pending = null;
    doc.sending++;
    L.setStatus("saving");
    // A text that did not reach the file waits for the next try, unless a
    // newer one has been taken since.
    var keep = function () { if (doc.pending == null && n === doc.taken) doc.pending = text; };
    L.saving = L.saving.then(function () {
      // Refused while this one waited: it is kept, not sent.
      if (doc.sync.blocked()) return { ok: false, status: 409, data: {}, held: true };
      // The base is read when the request goes: a save before it may have
      // moved it on.
      var body = '{"name":' + JSON.stringify(doc.path) +
        (doc.sync.member() ? ',"base_revision":' + JSON.stringify(doc.sync.member()) : "") + ',"data":' + text + "}";
      return postText(L.api(), body, options && options.keepalive);
    }).then(function (r) {
      doc.sending--;
      if (r.held) { keep(); return; }
      if (r.ok) {
        doc.sync.saved(r.data);
        if (L.doc === doc && doc.pending == null) L.setStatus("saved");
        var node = L.items.filter(function (n) { return n.path === doc.path; })[0];
        if (node) { node.updated_at = new Date().toISOString(); L.renderRecent(); }
        return;
      }
      keep();
      if (L.doc === doc) L.setStatus("failed");
      if (doc.sync.refused(r)) return;  // the bar stands in the pane
      if (r.status !== 503) {
        QEL.toast(r.status === 500 ? r.error : L.tx("saveFailed", { error: r.error }), { kind: "error" });
      }
    });
    return L.saving;
  };

  Library.prototype.flush = function () { return this.doc && this.doc.pending != null ? this.save() : this.saving; };

  // ---- Opening --------------------------------------------------------------------

  // While the open item's bar stands (its file changed elsewhere) it stays
  // open: true when that is so, and the bar is pointed out.
  Library.prototype.held = function (path) {
    var doc = this.doc;
    if (!doc || doc.path === path || !doc.sync.blocked()) return false;
    this.show();
    doc.sync.attention();
    return true;
  };

  Library.prototype.open = function (path) {
    var L = this;
    if (!path || L.held(path)) return Promise.resolve();
    if (L.tabs.indexOf(path) < 0) L.tabs.push(path);
    for (var dir = parentOf(path); dir; dir = parentOf(dir)) L.expanded[dir] = true;
    L.last = path;
    L.keepPrefs();
    L.show();
    if (L.doc && L.doc.path === path) { L.renderBar(); return Promise.resolve(); }
    return L.mount(path);
  };

  // Mounts path in the pane, after the open item's pending change is saved.
  Library.prototype.mount = function (path) {
    var L = this;
    var my = ++L.opening;
    L.active = path;
    L.renderBar();
    L.render();
    var done = L.unmount();
    L.stage.textContent = "";
    L.stage.appendChild(h("div", { class: "asset-empty" }, t("loading")));
    var ed = L.editor();
    // The item's text typed here that never reached its file, if any,
    // comes along (drafts.js).
    return Promise.all([done, ed.load(), QEL.api("GET", L.api() + "?" + new URLSearchParams({ name: path })),
      QEL.drafts.get(L.kind, path)]).then(function (res) {
      if (my !== L.opening) return;
      var r = res[2];
      L.stage.textContent = "";
      if (!r.ok) {
        L.stage.appendChild(h("div", { class: "asset-empty" }, r.error));
        return;
      }
      L.attach(path, r.data, null, res[3]);
      QEL.emit("asset-opened", { kind: L.kind, path: path });
    }, function (e) {
      if (my !== L.opening) return;
      console.error(e);
      L.stage.textContent = "";
      L.stage.appendChild(h("div", { class: "asset-empty" }, t("editorFailed")));
    });
  };

  // The editor of `path` on the stage, holding the read reply `data`
  // ({data, revision}); `view` is where an editor that was showing the
  // item looked (its scroll and zoom), kept where the editor can. A kept
  // draft (drafts.js) of other content than the file's is shown instead,
  // as unsaved changes, and the bar offers it.
  Library.prototype.attach = function (path, data, view, kept) {
    var L = this;
    var doc = { path: path, last: "", pending: null, timer: 0, changes: 0, at: Date.now(), editor: null, sending: 0, taken: 0 };
    doc.sync = L.track(doc);
    doc.sync.loaded(data.revision);
    L.doc = doc;
    var content = data.data, draft = null;
    if (kept) {
      draft = doc.sync.recall(kept, JSON.stringify(content));
      try { if (draft) content = JSON.parse(draft.text); } catch (e) { draft = null; }
    }
    var box = h("div", { class: "asset-editor asset-editor-" + L.kind });
    L.stage.appendChild(box);
    doc.editor = L.editor().mount(box, content, { onChange: function (d) { L.changed(doc, d); }, view: view });
    L.setStatus("saved");
    if (draft) {
      doc.pending = doc.last = draft.text;
      doc.sync.offer(draft);
      L.setStatus("held");
    }
    return doc;
  };

  Library.prototype.unmount = function () {
    var L = this;
    var doc = L.doc;
    if (!doc) return Promise.resolve();
    var p = L.save(doc);
    L.doc = null;
    doc.sync.drop();
    if (doc.editor) { try { doc.editor.destroy(); } catch (e) { console.error(e); } }
    return p;
  };

  // ---- The file changed elsewhere (item-sync.js holds the bar) --------------------

  Library.prototype.track = function (doc) {
    var L = this;
    return QEL.itemSync.item({
      kind: L.kind,
      path: function () { return doc.path; },
      place: function (bar) { L.pane.insertBefore(bar, L.stage); },
      dirty: function () { return doc.pending != null; },
      sending: function () { return doc.sending > 0; },
      busy: function () { return doc.sending > 0 || L.doc !== doc; },
      text: function () { return doc.pending != null ? doc.pending : doc.last; },
      reload: function (force) { return L.refill(doc, force); },
      saveNow: function () {
        if (doc.pending == null) doc.pending = doc.last;
        return L.save(doc);
      },
      saveCopy: function () { return L.saveCopy(doc); },
      // Its file is gone: its tab closes with what it was waiting to save.
      close: function () { return L.drop(doc); },
    });
  };

  // The item goes away: what it was waiting to save goes with it.
  Library.prototype.letGo = function (doc) {
    clearTimeout(doc.timer);
    doc.pending = null;
    doc.sync.clear();
  };

  // Closes the tab of `doc`, whose file is gone, dropping its pending
  // change; the lists no longer show it.
  Library.prototype.drop = function (doc) {
    var L = this;
    L.letGo(doc);
    return L.closeTab(doc.path).then(function () {
      QEL.emit("tab-forget", { kind: L.kind, path: doc.path });
      return Promise.all([L.load(), L.loadFavs()]);
    });
  };

  // Fills the open item from its file again; a refill that is not forced
  // gives way to changes made meanwhile.
  Library.prototype.refill = function (doc, force) {
    var L = this;
    return QEL.api("GET", L.api() + "?" + new URLSearchParams({ name: doc.path })).then(function (r) {
      if (L.doc !== doc || !r.ok) return false;
      if (!force && doc.pending != null) { doc.sync.changed(r.data.revision); return false; }
      clearTimeout(doc.timer);
      doc.pending = null;
      var view = doc.editor && doc.editor.view ? doc.editor.view() : null;
      L.doc = null;
      doc.sync.drop();
      try { doc.editor.destroy(); } catch (e) { console.error(e); }
      L.stage.textContent = "";
      L.attach(doc.path, r.data, view);
      return true;
    });
  };

  // The open item's unsaved content as a new item beside it ("name (1)"
  // and on), opened in its own tab; the item keeps its file's version, or
  // its tab goes when its file is gone.
  Library.prototype.saveCopy = function (doc) {
    var L = this;
    var text = doc.pending != null ? doc.pending : doc.last;
    var gone = doc.sync.gone();
    var parent = parentOf(doc.path), base = baseOf(doc.path);
    return QEL.itemSync.createFree(function (n) { return join(parent, base + " (" + n + ")"); }, function (name) {
      return postText(L.api(), '{"name":' + JSON.stringify(name) + ',"base_revision":"none","data":' + text + "}");
    }, function (name) { return L.hasItem(name); }).then(function (name) {
      if (!name) return false;
      clearTimeout(doc.timer);
      doc.pending = null;
      doc.sync.clear();
      QEL.toast(QEL.t("sync.savedCopy", { name: name }));
      if (gone && L.tabs.indexOf(doc.path) >= 0) {
        L.tabs.splice(L.tabs.indexOf(doc.path), 1);
        QEL.emit("tab-forget", { kind: L.kind, path: doc.path });
      }
      return L.load().then(function () { return L.open(name); }).then(function () { return true; });
    });
  };

  Library.prototype.closeTab = function (path) {
    var L = this;
    var i = L.tabs.indexOf(path);
    if (i < 0) return Promise.resolve();
    if (L.doc && L.doc.path === path && L.doc.sync.blocked()) { L.doc.sync.attention(); return Promise.resolve(); }
    L.tabs.splice(i, 1);
    QEL.emit("tab-closed", { kind: L.kind, path: path });
    if (L.active !== path) { L.renderBar(); return Promise.resolve(); }
    var next = L.tabs[Math.min(i, L.tabs.length - 1)];
    if (next) return L.mount(next);
    L.active = "";
    L.opening++;  // an item still loading is not mounted once its tab is gone
    var p = L.unmount();
    L.renderBar();
    L.renderTree();
    L.renderEmpty();
    return p;
  };

  // The view came up: show the pane, and the last item (or the newest) when
  // nothing is open yet.
  Library.prototype.showView = function () {
    var L = this;
    L.warm();
    L.show();
    var pick = function () {
      if (L.active) return;
      var path = L.hasItem(L.last) ? L.last : newest(L.items, 1).map(function (n) { return n.path; })[0];
      if (path) L.open(path);
      else L.renderEmpty();
    };
    if (L.loaded) pick();
    else L.load().then(pick);
    L.loadFavs();
  };

  // The editor's scripts start loading (once) as soon as the view is
  // likely to be wanted: its button is pointed at or focused.
  Library.prototype.warm = function () {
    var ed = this.editor();
    if (ed) ed.load().catch(function () { /* reported when the item opens */ });
  };

  Library.prototype.show = function () {
    QEL.main.show(this.pane);
    if (this.doc && this.doc.editor && this.doc.editor.refresh) this.doc.editor.refresh();
  };

  // ---- Creating, renaming, moving, deleting ---------------------------------------

  // The kind's name dialog: {title, folder, value, placeholder, ext (of
  // the file the name gets, "" for a folder), validate(name) -> error,
  // submit(name) -> Promise of the refusal or ""} -> Promise of the trimmed
  // name or null. The dialog stays open while `submit` runs and shows what
  // the server refused; a name taken meanwhile reloads the tree first.
  Library.prototype.ask = function (opts) {
    var L = this;
    return QEL.promptName({
      dialog: QEL.$("dlg" + this.cfg.view + "Name"),
      title: opts.title,
      path: "personal/" + this.kind + "/" + (opts.folder ? opts.folder + "/" : ""),
      value: opts.value,
      placeholder: opts.placeholder,
      validate: function (name) { return nameError(name, opts.ext) || (opts.validate ? opts.validate(name) : ""); },
      submit: opts.submit && function (name) {
        return opts.submit(name).then(function (r) {
          if (r.ok) return "";
          return (r.status === 409 ? L.load() : Promise.resolve()).then(function () { return r.error; });
        });
      },
    });
  };

  Library.prototype.newItem = function (folder) {
    var L = this;
    folder = folder == null ? L.folder : folder;
    return L.ask({ title: L.tx("new"), folder: folder, placeholder: L.tx("placeholder"), ext: L.cfg.ext, validate: function (name) {
      return L.hasItem(join(folder, name)) ? L.tx("duplicate") : L.caseTwin(folder, name, false);
    }, submit: function (name) {
      return QEL.api("POST", L.api(), { name: join(folder, name), base_revision: "none", data: L.editor().blank(name) });
    } }).then(function (name) {
      if (!name) return null;
      var path = join(folder, name);
      if (folder) L.expanded[folder] = true;
      return L.load().then(function () { return L.open(path); }).then(function () { return path; });
    });
  };

  // Picks an .xlsx, .xls or .csv file and imports it as a new sheet into
  // the current folder, then opens it.
  Library.prototype.importFile = function () {
    var L = this;
    var folder = L.folder;
    var input = h("input", { type: "file", hidden: true, accept: ".xlsx,.xls,.csv" });
    var picked = new Promise(function (resolve) {
      input.addEventListener("change", function () { resolve(input.files && input.files[0]); });
      input.addEventListener("cancel", function () { resolve(null); });
    });
    document.body.appendChild(input);
    input.click();
    return picked.then(function (file) {
      input.remove();
      if (!file) return null;
      var note = QEL.toast(L.tx("importing", { name: file.name }), { timeout: 24 * 3600 * 1000 });
      return QEL.docEditor.upload("/api/import/excel", file, file.name, { dst_dir: folder }).then(function (r) {
        if (note) note.remove();
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return null; }
        var path = r.data.asset_path;
        if (folder) L.expanded[folder] = true;
        return L.load().then(function () { return L.open(path); }).then(function () {
          var done = L.tx("imported", { name: path, count: r.data.sheets || 0 });
          // What the import left out (rows past the limit, comments...), by worksheet.
          var left = (Array.isArray(r.data.failures) ? r.data.failures : []).map(function (f) {
            return { name: String((f && f.url) || file.name), reason: String((f && f.reason) || "") };
          });
          if (left.length && QEL.docImport) QEL.docImport.showProblems(done, L.tx("leftOut"), left);
          else QEL.toast(done);
          return path;
        });
      });
    });
  };

  Library.prototype.newFolder = function (folder) {
    var L = this;
    folder = folder == null ? L.folder : folder;
    return L.ask({ title: t("newFolder"), folder: folder, placeholder: t("folderName"), validate: function (name) {
      return L.dirs[join(folder, name)] ? t("folderExists") : L.caseTwin(folder, name, true);
    }, submit: function (name) {
      return QEL.api("POST", L.api("dir"), { path: join(folder, name) });
    } }).then(function (name) {
      if (!name) return null;
      if (folder) L.expanded[folder] = true;
      L.keepPrefs();
      return L.load();
    });
  };

  // Open tabs, expanded folders and the last item follow a renamed or moved
  // entry.
  Library.prototype.relocate = function (from, to) {
    var L = this;
    L.tabs = L.tabs.map(function (p) { return moved(p, from, to); });
    if (L.active) L.active = moved(L.active, from, to);
    if (L.doc && moved(L.doc.path, from, to) !== L.doc.path) {
      L.doc.path = moved(L.doc.path, from, to);
      L.doc.sync.moved();
    }
    var exp = {};
    Object.keys(L.expanded).forEach(function (p) { exp[moved(p, from, to)] = true; });
    L.expanded = exp;
    L.last = moved(L.last, from, to);
    if (L.folder) L.folder = moved(L.folder, from, to);
    L.keepPrefs();
  };

  Library.prototype.rename = function (path, dir) {
    var L = this;
    var base = baseOf(path);
    var parent = parentOf(path);
    return L.ask({ title: t("rename"), folder: parent, value: base, ext: dir ? "" : L.cfg.ext, validate: function (name) {
      if (name === base) return "";
      var to = join(parent, name);
      if (dir ? L.dirs[to] : L.hasItem(to)) return dir ? t("folderExists") : L.tx("duplicate");
      return L.caseTwin(parent, name, dir, base);
    }, submit: function (name) {
      if (name === base) return Promise.resolve({ ok: true });
      return L.flush().then(function () {
        if (L.doc && inside(L.doc.path, path) && L.doc.sync.blocked()) return { ok: false, status: 0, error: QEL.t("sync.resolveFirst") };
        return QEL.api("POST", L.api("rename"), { src: path, new_name: name, type: dir ? "dir" : "map" });
      });
    } }).then(function (name) {
      if (!name || name === base) return null;
      L.relocate(path, join(parent, name));
      QEL.toast(t("renamed"));
      return Promise.all([L.load(), L.loadFavs()]);
    });
  };

  // Whether `path` may be dropped on folder `target` ("" for the top level).
  Library.prototype.canMove = function (path, target) {
    if (target !== "" && inside(target, path)) return false;
    return parentOf(path) !== target;
  };

  Library.prototype.move = function (path, dir, target) {
    var L = this;
    if (!L.canMove(path, target)) return Promise.resolve(null);
    return L.flush().then(function () {
      return QEL.api("POST", L.api("move"), { src: path, dst_dir: target, type: dir ? "dir" : "map" });
    }).then(function (r) {
      if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return null; }
      var to = join(target, baseOf(path));
      L.relocate(path, to);
      if (target) L.expanded[target] = true;
      L.keepPrefs();
      return Promise.all([L.load(), L.loadFavs()]).then(function () { return to; });
    });
  };

  Library.prototype.remove = function (path, dir) {
    var L = this;
    return QEL.confirm({ title: t("delete"), message: t(dir ? "deleteFolderAsk" : "deleteAsk", { name: baseOf(path) }),
      ok: t("delete"), danger: true }).then(function (yes) {
      if (!yes) return null;
      var closing = L.tabs.filter(function (p) { return inside(p, path); });
      if (L.doc && inside(L.doc.path, path)) L.letGo(L.doc);
      var req = dir
        ? QEL.api("DELETE", L.api("dir") + "?" + new URLSearchParams({ path: path }))
        : QEL.api("DELETE", L.api() + "?" + new URLSearchParams({ name: path }));
      return req.then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return null; }
        QEL.toast(t(dir ? "folderDeleted" : "deleted"));
        return closing.reduce(function (p, x) { return p.then(function () { return L.closeTab(x); }); }, Promise.resolve())
          .then(function () {
            QEL.emit("tab-forget", { kind: L.kind, path: path });
            return Promise.all([L.load(), L.loadFavs()]);
          });
      });
    });
  };

  Library.prototype.toggleFav = function (path) {
    var L = this;
    var on = L.isFav(path);
    var req = on
      ? QEL.api("DELETE", "/api/asset/favorite?" + new URLSearchParams({ kind: L.kind, path: path }))
      : QEL.api("POST", "/api/asset/favorite", { kind: L.kind, path: path });
    return req.then(function (r) {
      if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
      QEL.toast(t(on ? "unfavorited" : "favorited"));
      return L.loadFavs();
    });
  };

  Library.prototype.history = function () {
    var L = this;
    if (!L.doc) return;
    var path = L.doc.path;
    L.flush().then(function () { QEL.history.open(L.kind, path); });
  };

  function copy(text) {
    var done = function () { QEL.toast(t("copied")); };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, function () { QEL.toast(text); });
    } else {
      QEL.toast(text);
    }
  }

  Library.prototype.menu = function (anchor, node) {
    var L = this;
    var dir = node ? node.type === "dir" : true;
    var folder = node ? (dir ? node.path : parentOf(node.path)) : "";
    var entries = [
      { label: L.tx("new"), onClick: function () { L.newItem(folder); } },
      { label: t("newFolder"), onClick: function () { L.newFolder(folder); } },
    ];
    if (node) {
      entries.push({ separator: true });
      if (!dir && QEL.chat && QEL.chat.ask) {
        entries.push({ label: t("ask"), onClick: function () { QEL.chat.ask(L.kind + ":" + node.path); } });
      }
      if (!dir) entries.push({ label: t(L.isFav(node.path) ? "unfavorite" : "favorite"), onClick: function () { L.toggleFav(node.path); } });
      entries.push({ label: t("rename"), hint: "F2", onClick: function () { L.rename(node.path, dir); } });
      entries.push({ label: t("copyVaultPath"), onClick: function () { copy(L.vaultPath(node.path, dir)); } });
      entries.push({ label: t("copyLibraryPath"), onClick: function () { copy(node.path); } });
      entries.push({ label: t("reveal"), onClick: function () {
        QEL.api("POST", "/api/reveal", { path: L.vaultPath(node.path, dir) }).then(function (r) {
          if (!r.ok) QEL.toast(r.error, { kind: "error" });
        });
      } });
      if (!dir && L.kind === "mindmap" && L.doc && L.doc.path === node.path && L.doc.editor && L.doc.editor.map) {
        entries.push({ label: t("exportSvg"), onClick: function () { L.exportPicture(node.path, "svg"); } });
        entries.push({ label: t("exportPng"), onClick: function () { L.exportPicture(node.path, "png"); } });
      }
      if (!dir && QEL.state.desktop) {
        entries.push({ label: t("popout"), onClick: function () {
          L.flush().then(function () { L.popout(node.path); });
        } });
      }
      entries.push({ separator: true });
      entries.push({ label: t("delete"), onClick: function () { L.remove(node.path, dir); } });
    }
    QEL.menu.open(anchor, entries);
  };

  // ---- Side bar ------------------------------------------------------------------

  function newest(items, n) {
    return items.slice().sort(function (a, b) {
      var x = Date.parse(a.updated_at || 0) || 0, y = Date.parse(b.updated_at || 0) || 0;
      return y - x || (a.path < b.path ? -1 : 1);
    }).slice(0, n);
  }

  function itemRow(L, node, sub) {
    var row = h("button", { type: "button", class: "side-item asset-item", "aria-current": String(node.path === L.active),
      dataset: { path: node.path }, title: node.path },
      QEL.icon(L.kind), h("span", { class: "side-item-text" },
        h("span", { class: "side-item-title" }, node.name || baseOf(node.path)),
        sub ? h("span", { class: "side-item-sub" }, sub) : null));
    row.addEventListener("click", function () { L.open(node.path); });
    row.addEventListener("contextmenu", function (e) { e.preventDefault(); L.menu(row, node); });
    return row;
  }

  Library.prototype.renderRecent = function () {
    var L = this;
    var box = L.els.recent;
    if (!box) return;
    var q = L.els.filter.value.trim().toLowerCase();
    var list = q ? L.items.filter(function (n) { return n.path.toLowerCase().indexOf(q) >= 0; }) : L.items;
    box.textContent = "";
    newest(list, SIDE_LIMIT).forEach(function (n) {
      var when = n.updated_at ? QEL.timeAgo(Date.parse(n.updated_at)) : "";
      box.appendChild(itemRow(L, n, [parentOf(n.path), when].filter(Boolean).join(" · ")));
    });
    if (!box.firstChild) box.appendChild(h("div", { class: "side-empty" }, q ? t("noMatch") : t("noRecent")));
  };

  Library.prototype.renderFavs = function () {
    var L = this;
    var box = L.els.favs;
    if (!box) return;
    box.textContent = "";
    L.favs.forEach(function (f) { box.appendChild(itemRow(L, { path: f.path, name: f.name }, parentOf(f.path))); });
    if (!box.firstChild) box.appendChild(h("div", { class: "side-empty" }, t("noFavorites")));
  };

  Library.prototype.renderTree = function () {
    var L = this;
    var box = L.els.tree;
    box.textContent = "";
    function target(el, path) {
      el.addEventListener("dragover", function (e) {
        if (!L.dragging || !L.canMove(L.dragging.path, path)) return;
        e.preventDefault();
        e.stopPropagation();
        el.classList.add("drop-into");
      });
      el.addEventListener("dragleave", function () { el.classList.remove("drop-into"); });
      el.addEventListener("drop", function (e) {
        el.classList.remove("drop-into");
        if (!L.dragging) return;
        e.preventDefault();
        e.stopPropagation();
        var d = L.dragging;
        L.dragging = null;
        L.move(d.path, d.dir, path);
      });
    }
    function rows(nodes, depth, into) {
      nodes.forEach(function (n) {
        var dir = n.type === "dir";
        var open = dir && !!L.expanded[n.path];
        var row = h("div", { class: "tree-row" + (dir ? " dir" : "") + (!dir && n.path === L.active ? " open" : ""), role: "treeitem", tabindex: "-1", draggable: "true",
          "aria-expanded": dir ? String(open) : null, "aria-selected": String(!dir && n.path === L.active),
          dataset: { path: n.path, type: n.type }, title: n.path },
          h("span", { class: "tree-twisty" }, dir ? QEL.icon(open ? "chevron-down" : "chevron-right") : null),
          QEL.icon(dir ? (open ? "folder-open" : "folder") : L.kind),
          h("span", { class: "tree-name" }, n.name));
        row.style.paddingLeft = (4 + depth * 14) + "px";
        if (dir && L.folder === n.path) row.classList.add("current");
        row.addEventListener("click", function () { L.pick(n); });
        row.addEventListener("contextmenu", function (e) { e.preventDefault(); e.stopPropagation(); L.menu(row, n); });
        row.addEventListener("dragstart", function (e) {
          L.dragging = { path: n.path, dir: dir };
          e.dataTransfer.effectAllowed = "move";
          e.dataTransfer.setData("text/plain", n.path);
        });
        row.addEventListener("dragstart", function () { row.classList.add("dragging"); });
        row.addEventListener("dragend", function () { L.dragging = null; row.classList.remove("dragging"); });
        if (dir) target(row, n.path);
        into.appendChild(row);
        if (open) rows(n.children || [], depth + 1, into);
      });
    }
    rows(L.tree, 0, box);
    if (!L.tree.length && L.loaded) {
      var make = h("button", { type: "button", class: "btn small" }, QEL.icon("plus"), L.tx("new"));
      make.addEventListener("click", function () { L.newItem(""); });
      box.appendChild(h("div", { class: "tree-empty" }, h("p", null, L.tx("empty")), make));
    }
    var first = box.querySelector('.tree-row[aria-selected="true"]') || box.querySelector(".tree-row");
    if (first) first.tabIndex = 0;
  };

  // A click on a folder opens or closes it and makes it the folder new
  // entries go to; on an item it opens the item.
  Library.prototype.pick = function (n) {
    var L = this;
    if (n.type === "dir") {
      if (L.expanded[n.path]) delete L.expanded[n.path];
      else L.expanded[n.path] = true;
      L.folder = n.path;
      L.keepPrefs();
      L.renderTree();
      var row = L.els.tree.querySelector('.tree-row[data-path="' + CSS.escape(n.path) + '"]');
      if (row) row.focus();
    } else {
      L.folder = parentOf(n.path);
      L.open(n.path);
    }
  };

  Library.prototype.nodeOf = function (path) {
    var found = null;
    (function walk(nodes) {
      nodes.forEach(function (n) { if (n.path === path) found = n; else if (n.children) walk(n.children); });
    })(this.tree);
    return found;
  };

  // Arrows move through the tree, Right and Left open and close folders,
  // Enter opens, F2 renames, Delete deletes.
  Library.prototype.treeKey = function (e) {
    var L = this;
    var row = e.target.closest && e.target.closest(".tree-row");
    if (!row) return;
    var all = Array.prototype.slice.call(L.els.tree.querySelectorAll(".tree-row"));
    var i = all.indexOf(row);
    var node = L.nodeOf(row.dataset.path);
    if (!node) return;
    var dir = node.type === "dir";
    var go = function (el) { if (el) { all.forEach(function (r) { r.tabIndex = -1; }); el.tabIndex = 0; el.focus(); } };
    if (e.key === "ArrowDown") go(all[i + 1]);
    else if (e.key === "ArrowUp") go(all[i - 1]);
    else if (e.key === "ArrowRight" && dir && !L.expanded[node.path]) L.pick(node);
    else if (e.key === "ArrowLeft" && dir && L.expanded[node.path]) L.pick(node);
    else if (e.key === "ArrowLeft") {
      var up = L.els.tree.querySelector('.tree-row[data-path="' + CSS.escape(parentOf(node.path)) + '"]');
      go(up);
    } else if (e.key === "Enter") L.pick(node);
    else if (e.key === "F2") L.rename(node.path, dir);
    else if (e.key === "Delete") L.remove(node.path, dir);
    else return;
    e.preventDefault();
  };

  Library.prototype.render = function () {
    this.renderTree();
    this.renderRecent();
    this.renderFavs();
  };

  // ---- The pane ------------------------------------------------------------------

  Library.prototype.setStatus = function (state) {
    var el = this.els && this.els.status;
    if (!el) return;
    el.dataset.state = state;
    el.textContent = state === "dirty" || state === "saving" ? t("saving")
      : state === "failed" || state === "held" ? t("saveFailedShort") : t("saved");
  };

  Library.prototype.renderBar = function () {
    var L = this;
    var tabs = L.els.tabs;
    tabs.textContent = "";
    L.tabs.forEach(function (path) {
      var on = path === L.active;
      var close = h("button", { type: "button", class: "asset-tab-close", title: t("closeTab"), "aria-label": t("closeTab") }, QEL.icon("close"));
      close.addEventListener("click", function (e) { e.stopPropagation(); L.closeTab(path); });
      var tab = h("div", { class: "asset-tab", role: "tab", tabindex: on ? "0" : "-1", "aria-selected": String(on), title: path, dataset: { path: path } },
        QEL.icon(L.kind), h("span", { class: "asset-tab-name" }, baseOf(path)), close);
      tab.addEventListener("click", function () { L.open(path); });
      tab.addEventListener("auxclick", function (e) { if (e.button === 1) L.closeTab(path); });
      tabs.appendChild(tab);
    });
    var has = !!L.active;
    L.els.actions.hidden = !has;
    L.els.star.setAttribute("aria-pressed", String(has && L.isFav(L.active)));
    L.els.star.title = t(has && L.isFav(L.active) ? "unfavorite" : "favorite");
  };

  Library.prototype.renderEmpty = function () {
    var L = this;
    if (L.active) return;
    L.stage.textContent = "";
    var make = h("button", { type: "button", class: "btn primary" }, QEL.icon("plus"), L.tx("new"));
    make.addEventListener("click", function () { L.newItem(); });
    L.stage.appendChild(h("div", { class: "asset-empty" },
      h("div", { class: "asset-empty-mark" }, QEL.icon(L.kind)),
      h("div", { class: "asset-empty-title" }, L.tx(L.items.length ? "pick" : "empty")),
      h("div", { class: "asset-empty-sub" }, L.tx("hint")), make));
  };

  Library.prototype.build = function () {
    var L = this, c = L.cfg;
    var view = QEL.$("view" + c.view);
    if (!view) return false;
    L.els = {
      view: view,
      tree: QEL.$(c.lower + "Tree"),
      recent: QEL.$(c.lower + "Recent"),
      favs: QEL.$(c.lower + "Favs"),
      filter: QEL.$(c.lower + "Filter"),
    };
    // Texts of the page's language over the template's.
    var title = view.querySelector(".side-view-title");
    title.lastChild.textContent = L.tx("brand");
    var mark = title.querySelector(".icon");
    if (mark && !mark.firstChild) mark.innerHTML = QEL.iconSVG(L.kind);
    var treeSec = QEL.$("sec" + c.lower.charAt(0).toUpperCase() + c.lower.slice(1) + "Tree");
    treeSec.querySelector(".side-section-title").textContent = L.tx("tree");
    var newBtn = QEL.$(c.lower + "New");
    newBtn.title = L.tx("new");
    newBtn.appendChild(QEL.icon("plus"));
    newBtn.addEventListener("click", function () { L.newItem(); });
    var folderBtn = h("button", { type: "button", class: "icon-btn", title: t("newFolder") }, QEL.icon("folder"));
    folderBtn.addEventListener("click", function () { L.newFolder(); });
    newBtn.after(folderBtn);
    var imp = QEL.$(c.lower + "Import");
    if (imp) {
      imp.title = t("importTitle." + L.kind);
      imp.setAttribute("aria-label", imp.title);
      if (!imp.firstChild) imp.appendChild(QEL.icon("import"));
      // Only the sheet library imports (workbooks and CSV files).
      imp.hidden = L.kind !== "sheet";
      if (L.kind === "sheet") imp.addEventListener("click", function () { L.importFile(); });
    }
    L.els.filter.placeholder = L.tx("filter");
    L.els.filter.addEventListener("input", function () { L.renderRecent(); });
    var recentSec = L.els.recent.parentNode;
    recentSec.insertBefore(h("div", { class: "side-section-head" }, h("span", { class: "side-section-title" }, t("recent"))), recentSec.firstChild);
    var favSec = L.els.favs.parentNode;
    favSec.insertBefore(h("div", { class: "side-section-head" }, h("span", { class: "side-section-title" }, t("favorites"))), favSec.firstChild);
    QEL.$(c.lower + "NameInput").placeholder = L.tx("placeholder");

    L.els.tree.setAttribute("role", "tree");
    L.els.tree.addEventListener("keydown", function (e) { L.treeKey(e); });
    // The blank area of the tree stands for the top level.
    L.els.tree.addEventListener("dragover", function (e) {
      if (!L.dragging || !L.canMove(L.dragging.path, "")) return;
      e.preventDefault();
      L.els.tree.classList.add("drop");
    });
    L.els.tree.addEventListener("dragleave", function (e) { if (e.target === L.els.tree) L.els.tree.classList.remove("drop"); });
    L.els.tree.addEventListener("drop", function (e) {
      L.els.tree.classList.remove("drop");
      if (!L.dragging) return;
      e.preventDefault();
      var d = L.dragging;
      L.dragging = null;
      L.move(d.path, d.dir, "");
    });
    L.els.tree.addEventListener("contextmenu", function (e) {
      if (e.target !== L.els.tree) return;
      e.preventDefault();
      L.folder = "";
      L.menu(newBtn, null);
    });
    L.els.tree.addEventListener("click", function (e) {
      if (e.target === L.els.tree) { L.folder = ""; L.renderTree(); }
    });

    L.els.tabs = h("div", { class: "asset-tabs", role: "tablist" });
    L.els.status = h("span", { class: "asset-status", role: "status" });
    L.els.star = h("button", { type: "button", class: "icon-btn asset-star", "aria-pressed": "false" }, QEL.icon("star"));
    L.els.star.addEventListener("click", function () { if (L.active) L.toggleFav(L.active); });
    var hist = h("button", { type: "button", class: "icon-btn", title: t("history") }, QEL.icon("history"));
    hist.addEventListener("click", function () { L.history(); });
    var more = h("button", { type: "button", class: "icon-btn", title: t("more") }, QEL.icon("more"));
    more.addEventListener("click", function () { if (L.active) L.menu(more, L.nodeOf(L.active) || { path: L.active, name: baseOf(L.active), type: "file" }); });
    L.els.actions = h("div", { class: "asset-actions" }, L.els.status, L.els.star, hist, more);
    L.stage = h("div", { class: "asset-stage" });
    L.pane = h("section", { id: L.kind + "Pane", class: "asset-pane", dataset: { kind: L.kind } },
      h("header", { class: "asset-bar" }, L.els.tabs, L.els.actions), L.stage);
    QEL.main.add(L.pane, { onHide: function () { L.flush(); } });
    L.renderBar();
    return true;
  };

  // ---- Start-up ------------------------------------------------------------------

  var libs = {};
  KINDS.forEach(function (cfg) {
    var L = new Library(cfg);
    if (!L.build()) return;
    libs[cfg.kind] = L;
    QEL.views.register({ id: cfg.kind, icon: cfg.kind, title: "assets." + cfg.kind + ".brand", action: cfg.action,
      element: L.els.view, onShow: function () { L.showView(); } });
    var warm = function () { L.warm(); };
    QEL.views.list().filter(function (v) { return v.id === cfg.kind; }).forEach(function (v) {
      v.button.addEventListener("pointerenter", warm, { once: true });
      v.button.addEventListener("focus", warm, { once: true });
    });
    QEL.keymap.handle(cfg.action, function () {
      if (QEL.dialog.anyOpen()) return false;
      return QEL.views.show(cfg.kind);
    });
    QEL.on("item-flush", function (d) {
      if (d.kind !== cfg.kind) return undefined;
      return L.doc && L.doc.path === d.path ? L.flush() : L.saving;
    });
    // A restored version replaces what the editor holds.
    QEL.on("item-reload", function (d) {
      if (d.kind !== cfg.kind || !L.doc || L.doc.path !== d.path) return;
      clearTimeout(L.doc.timer);
      L.doc.pending = null;
      L.doc.sync.drop();
      L.doc = null;
      L.mount(d.path);
    });
    QEL.history.previewers[cfg.kind] = function (box, data) {
      var ed = QEL.assets.editors[cfg.kind];
      if (previewed) { try { previewed.destroy(); } catch (e) { /* gone with its box */ } previewed = null; }
      var host = h("div", { class: "asset-preview asset-editor-" + cfg.kind });
      box.appendChild(host);
      ed.load().then(function () {
        if (!host.isConnected) return;
        previewed = ed.preview(host, data);
      }, function () { host.textContent = t("editorFailed"); });
    };
  });
  var previewed = null;
  if (!Object.keys(libs).length) return;

  // Ctrl+W closes the open item's tab of the library in the main area.
  QEL.keymap.handle("close-tab", function () {
    if (QEL.dialog.anyOpen()) return false;
    var L = Object.keys(libs).map(function (k) { return libs[k]; })
      .filter(function (x) { return !x.pane.hidden && x.active; })[0];
    if (!L) return false;
    L.closeTab(L.active);
    return true;
  });

  // Another view taking the side bar gives the main area back.
  document.addEventListener("click", function (e) {
    var btn = e.target.closest && e.target.closest(".activity-btn[data-view]");
    if (!btn) return;
    Object.keys(libs).forEach(function (k) {
      if (btn.dataset.view !== k && !libs[k].pane.hidden) QEL.main.home();
    });
  });

  // Other features ask for an item: {kind, path}.
  QEL.on("open-asset", function (d) {
    var L = d && libs[d.kind];
    if (!L || !d.path) return;
    QEL.views.show(d.kind);
    L.open(d.path);
  });

  // Find in the open mind map, through the map's own search.
  function mindmapFinder(L) {
    var map = function () { return L.doc && L.doc.editor && L.doc.editor.map; };
    var info = function () {
      var m = map();
      return m && m.search ? { index: m.search.currentIndex, total: m.search.matchNodeList.length } : { index: -1, total: 0 };
    };
    return {
      search: function (q) {
        var m = map();
        if (!m || !m.search) return info();
        m.search.endSearch();
        if (q) m.search.search(q);
        return info();
      },
      step: function (delta) {
        var m = map();
        if (!m || !m.search || !m.search.matchNodeList.length) return info();
        var n = m.search.matchNodeList.length;
        m.search.jump(((m.search.currentIndex + delta) % n + n) % n);
        return info();
      },
      replace: info,
      replaceAll: function () { return 0; },
      clear: function () { var m = map(); if (m && m.search) m.search.endSearch(); },
    };
  }
  var mindmapBar = null;
  if (libs.mindmap && QEL.find) {
    QEL.find.provide("mindmap", function () {
      var L = libs.mindmap;
      if (L.pane.hidden || !L.doc || !L.doc.editor || !L.doc.editor.map) return false;
      if (!mindmapBar) mindmapBar = QEL.find.bar(L.pane, mindmapFinder(L));
      return mindmapBar.open(false);
    });
  }

  QEL.on("theme", function () {
    Object.keys(libs).forEach(function (k) {
      var L = libs[k];
      if (L.doc && L.doc.editor && L.doc.editor.theme) L.doc.editor.theme();
    });
  });

  // Leaving the page sends what is still waiting, as keep-alive requests.
  function flushAll() {
    Object.keys(libs).forEach(function (k) {
      var L = libs[k];
      if (L.doc && L.doc.pending != null) L.save(L.doc, { keepalive: true });
    });
  }
  window.addEventListener("pagehide", flushAll);
  // What was refused while the server did not take the page is sent again.
  QEL.on("access-restored", function () {
    Object.keys(libs).forEach(function (k) { libs[k].flush(); });
  });
  document.addEventListener("visibilitychange", function () { if (document.visibilityState === "hidden") flushAll(); });

  // A pop-out window shows one item: ?popout=<kind>:<name>.
  var POPOUT_ID = /^(whiteboard|mindmap|sheet):(.+)$/;
  function showItem(id) {
    var m = POPOUT_ID.exec(id || "");
    if (m && libs[m[1]]) libs[m[1]].load().then(function () { libs[m[1]].open(m[2]); });
  }

  QEL.prefs.ready.then(function (prefs) {
    Object.keys(libs).forEach(function (k) { libs[k].adoptPrefs(prefs); });
    showItem(QEL.popout);
  });

  // A pop-out that closes hands its item back to the main window.
  if (!QEL.popout) {
    window.addEventListener("storage", function (e) {
      if (e.key !== "qel_popout_dockback" || !e.newValue) return;
      try { showItem(JSON.parse(e.newValue).id); } catch (err) { /* not ours */ }
    });
  }

  QEL.assets = {
    editors: QEL.assets ? QEL.assets.editors : {},
    libs: libs,
    vendor: vendor,
    nameError: nameError,
    dark: function () { return document.documentElement.classList.contains("dark"); },
    flush: function (kind) { return libs[kind] ? libs[kind].flush() : Promise.resolve(); },
  };
})();
