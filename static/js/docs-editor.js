"use strict";
// The document editor pane: one open document, written in Vditor (its
// instant-render mode) or as Markdown source in CodeMirror, alone or beside
// a rendered preview. The pane saves on its own: 3 s after the last change
// (500 ms while the text-search view is up), never later than 15 s after the
// first unsaved change, and before anything takes the document away (another
// document, the home screen, a hidden page, a vault switch, leaving the page).
// Nothing on the typing path reads the whole text, renders or asks the server.
//
// The shown editor's text is bound to the path it was filled from (P.bound):
// a save posts that path and the bound editor's text, whatever the pane
// shows meanwhile. While a document opens nothing is bound, so nothing is
// saved; a failure anywhere in opening leaves the pane showing an error for
// the new document and nothing bound.
//
// This file keeps the pane itself: opening, filling, saving and its three
// views. Its other parts are files of their own, loaded before it:
// docs-vendor.js (libraries loaded on demand), docs-markdown.js (marked and
// wiki links), docs-diagrams.js, docs-preview.js (the split view),
// docs-links.js, docs-uploads.js, docs-info.js (the side panel) and
// docs-find.js; those that work on the pane get its state and elements once
// (bind). docs-export.js, loaded after, prints through QEL.docEditor.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  var h = QEL.h;

  var IDLE_MS = 3000, IDLE_SEARCH_MS = 500, DEADLINE_MS = 15000;
  // Above this size a document opens as plain source: the rich editor
  // re-reads the whole text after every pause, and a preview beside it
  // costs layout on every change. The other views stay a click away.
  var LARGE = 100 * 1024;
  // Keep-alive bodies are capped by browsers (64 KiB for all in flight).
  var KEEPALIVE_MAX = 60 * 1024;
  var MODES = ["write", "split", "source"];

  // What the pane's parts give it.
  var loadVendor = QEL.docVendor.load;
  var loadMarkdown = QEL.docMarkdown.loadMarkdown, renderHTML = QEL.docMarkdown.renderHTML;
  var teachWikiLinks = QEL.docMarkdown.teachWikiLinks, keepLastMarkdown = QEL.docMarkdown.keepLastMarkdown;
  var drawDiagrams = QEL.docDiagrams.drawDiagrams, redrawDiagrams = QEL.docDiagrams.redrawDiagrams;
  var shareDiagrams = QEL.docDiagrams.shareDiagrams, diagramTheme = QEL.docDiagrams.diagramTheme;
  var schedulePreview = QEL.docPreview.schedulePreview, renderPreview = QEL.docPreview.renderPreview;
  var clearPreview = QEL.docPreview.clearPreview, scheduleFill = QEL.docPreview.scheduleFill;
  var scanBlocks = QEL.docPreview.scanBlocks, sameEnds = QEL.docPreview.sameEnds;
  var follow = QEL.docLinks.follow, clickLink = QEL.docLinks.clickLink;
  var upload = QEL.docUploads.upload, pickAttachment = QEL.docUploads.pickAttachment;
  var pasteIntoSource = QEL.docUploads.pasteIntoSource, dropIntoSource = QEL.docUploads.dropIntoSource;
  var uploadFromVditor = QEL.docUploads.uploadFromVditor;
  var renderInfo = QEL.docInfo.renderInfo, loadSide = QEL.docInfo.loadSide, toggleFavorite = QEL.docInfo.toggleFavorite;
  var goToLine = QEL.docFind.goToLine, closeFind = QEL.docFind.closeFind;

  // ---- The pane -----------------------------------------------------------------

  var P = {
    path: "",           // the pane's document (also while it opens or failed to)
    doc: null,          // the reply of GET /api/doc
    tags: { ai: [], manual: [] },
    // The editor holding a document's text: {path, editor ("cm" or
    // "vditor"), seq (the open that filled it)}; null while opening, after a
    // failed open and when closed.
    bound: null,
    opening: false,
    refocus: false,     // the editor had the focus when the opening began
    mode: "",           // the shown editor: "write", "split" or "source"
    rev: 0,             // changes made since the pane opened the document
    savedRev: 0,        // the change the file holds
    deadline: 0,
    idle: 0,
    saving: null,       // the save under way
    seq: 0,             // opens; a late reply of an earlier one is dropped
    cm: null,
    vditor: null,
    vditorReady: null,
    previewTimer: 0,
    loadedText: "",     // set while the editor is filled, so filling is no change
    sync: null,         // the revision the text was filled from (item-sync.js)
    kept: null,         // the text the editor was filled with (QEL.docMerge)
  };
  var els = {};
  // The parts of the pane in files of their own work on its state and
  // elements, and report the changes they make to the bound editor.
  [QEL.docPreview, QEL.docLinks, QEL.docUploads, QEL.docInfo, QEL.docFind].forEach(function (part) {
    part.bind(P, els, { changed: changed });
  });

  function dirty() { return P.rev !== P.savedRev; }

  function setStatus() {
    if (!els.status) return;
    var key = P.saving ? "saving" : dirty() ? "unsaved" : "saved";
    // A document that failed to open shows no save state.
    if (!P.bound && !P.opening && !P.saving) key = "";
    els.status.textContent = key ? t("status." + key) : "";
    els.status.dataset.state = key || "none";
  }

  // The whole text of the editor bound to a document (read at save time
  // and when the view changes, not while typing), in the file's own form:
  // the rich editor's own Markdown merged into the text it was filled
  // with, the source editor's with that text's line ends.
  function boundText(b) {
    if (b.editor === "vditor") return P.kept.merge(P.vditor.getValue());
    return QEL.docMerge.keepLineEnds(P.kept.base, P.cm.state.doc.toString());
  }

  function idleDelay() { return QEL.views.active() === "textsearch" ? IDLE_SEARCH_MS : IDLE_MS; }

  // Every change of the bound editor ("cm" or "vditor"): the pane is
  // changed, the idle timer restarts and never runs past the deadline set
  // by the first change after a save. Changes of an editor holding no
  // document's text count for nothing.
  function changed(editor) {
    if (!P.bound || P.bound.editor !== editor || P.filling) return;
    P.rev++;
    var now = Date.now();
    if (!P.deadline) P.deadline = now + DEADLINE_MS;
    clearTimeout(P.idle);
    P.idle = setTimeout(function () { save(false); }, Math.max(0, Math.min(idleDelay(), P.deadline - now)));
    P.sync.typed();
    if (els.status && els.status.dataset.state !== "unsaved" && !P.saving) setStatus();
    if (P.mode === "split") schedulePreview();
  }

  // Posts the whole text. A save asked for while one runs follows it.
  function save(explicit, options) {
    clearTimeout(P.idle);
    P.idle = 0;
    if (P.saving) {
      return P.saving.then(function () { return dirty() || explicit ? save(explicit, options) : true; });
    }
    // Opening, failed or closed: no editor holds a document's text.
    var b = P.bound;
    if (!b) return Promise.resolve(true);
    if (!dirty() && !explicit) return Promise.resolve(true);
    // The file changed elsewhere: nothing is sent until the bar is answered.
    if (P.sync.blocked()) return Promise.resolve(false);
    var path = b.path, rev = P.rev, content = boundText(b);
    P.deadline = 0;
    if (!explicit && P.doc && content === P.doc.content) {
      // The edits were undone: the file holds this text already.
      P.savedRev = rev;
      setStatus();
      return Promise.resolve(true);
    }
    var keepalive = !!(options && options.keepalive) && content.length < KEEPALIVE_MAX;
    var req = QEL.api("POST", "/api/doc", { path: path, content: content, base_revision: P.sync.member() }, { keepalive: keepalive });
    P.saving = req.then(function (r) {
      P.saving = null;
      var same = P.bound === b;
      if (r.ok) {
        if (same && P.savedRev < rev) P.savedRev = rev;
        if (same && P.doc) P.doc.content = content;
        if (same) P.sync.saved(r.data);
        if (explicit) QEL.toast(t("saved"));
        QEL.emit("doc-saved", { path: path });
      } else if (same && P.sync.refused(r)) {
        // The bar stands in the pane; the text stays as typed.
      } else if (r.status !== 503) {
        QEL.toast(t("saveFailed") + r.error, { kind: "error" });
        // Try again later rather than lose the change.
        if (same && dirty() && !P.idle) P.idle = setTimeout(function () { save(false); }, IDLE_MS);
      }
      setStatus();
      return r.ok;
    });
    setStatus();
    return P.saving;
  }

  // Saves what is pending, then resolves (also when nothing was pending).
  // While the bar stands nothing is saved; `quiet`: the bar is not pointed
  // out (the pane is only being hidden).
  function flush(quiet) {
    if (P.bound && dirty() && P.sync.blocked()) { if (quiet !== true) P.sync.attention(); return Promise.resolve(false); }
    if (dirty() || P.saving) return save(false);
    return Promise.resolve(true);
  }

  // Flushes until nothing is pending: a change that came while a save ran
  // (an upload's link landing) is saved too before the text goes away.
  function settle() {
    return flush().then(function (saved) { return saved && dirty() ? settle() : saved; });
  }

  // ---- Editors --------------------------------------------------------------------

  var whenIdle = window.requestIdleCallback ? function (f) { requestIdleCallback(f, { timeout: 2000 }); }
    : function (f) { setTimeout(f, 1000); };

  function preferredMode(text) {
    var m = QEL.store.get("qel_doc_mode");
    if (MODES.indexOf(m) < 0) m = "write";
    if (m === "write" && text.length > LARGE) m = "source";
    return m;
  }

  // Markdown source coloured by the theme's own properties.
  function sourceStyle(C) {
    var T = C.tags;
    return C.HighlightStyle.define([
      { tag: T.heading, fontWeight: "700", color: "var(--fg)" },
      { tag: T.strong, fontWeight: "700" },
      { tag: T.emphasis, fontStyle: "italic" },
      { tag: T.strikethrough, textDecoration: "line-through" },
      { tag: [T.link, T.url], color: "var(--link)" },
      { tag: [T.monospace, T.quote, T.processingInstruction, T.meta, T.contentSeparator], color: "var(--fg-muted)" },
    ]);
  }

  // The source editor's parts; a long text goes without the Markdown
  // parser, whose passes over the whole text would hold the main thread.
  function cmExtensions(big) {
    var C = window.CodeMirror;
    var paste = C.EditorView.domEventHandlers({
      paste: function (e, view) { return pasteIntoSource(e, view); },
      drop: function (e, view) { return dropIntoSource(e, view); },
      click: function (e) { return clickLink(e); },
    });
    return [
      C.highlightSpecialChars(), C.history(), C.drawSelection(), C.dropCursor(), C.indentOnInput(),
      C.syntaxHighlighting(sourceStyle(C)), C.bracketMatching(),
      C.highlightActiveLine(), C.search({ top: true }),
      C.keymap.of([].concat(C.defaultKeymap, C.historyKeymap, C.searchKeymap, [C.indentWithTab])),
      big ? [] : C.markdown(), C.EditorView.lineWrapping, paste,
      C.EditorView.updateListener.of(function (u) { if (u.docChanged) changed("cm"); })];
  }

  function ensureCM() {
    if (P.cm) return Promise.resolve(P.cm);
    return loadVendor(["codemirror"]).then(function () {
      if (!P.cm) P.cm = new window.CodeMirror.EditorView({ parent: els.source });
      return P.cm;
    });
  }

  function vditorLang() { return QEL.state.locale === "en-US" ? "en_US" : "zh_CN"; }
  function vditorTheme() { return document.documentElement.classList.contains("dark") ? "dark" : "classic"; }

  function ensureVditor(text) {
    if (P.vditorReady) return P.vditorReady.then(function () { return P.vditor; });
    P.vditorReady = loadVendor(["vditor"]).then(function (entry) {
      return new Promise(function (resolve) {
        var cdn = "/static/vendor/" + entry.cdn;
        shareDiagrams();
        P.vditor = new window.Vditor(els.write, {
          cdn: cdn,
          mode: "ir",
          lang: vditorLang(),
          theme: vditorTheme(),
          value: text,
          height: "100%",
          minHeight: 200,
          cache: { enable: false },
          counter: { enable: false },
          toolbarConfig: { pin: true },
          preview: {
            theme: { current: vditorTheme() === "dark" ? "dark" : "light", path: cdn + "/dist/css/content-theme" },
            hljs: { style: vditorTheme() === "dark" ? "github-dark" : "github" },
            math: { engine: "KaTeX" },
            // (Spacing between Chinese and Latin text, term spelling and
            // indented paragraphs would be rewritten into the text.)
            markdown: { toc: true, mark: true, footnotes: true, autoSpace: false, fixTermTypo: false, paragraphBeginningSpace: false },
            // The copy-to-WeChat and copy-to-Zhihu actions are labelled in
            // Chinese only, and serve Chinese platforms: Chinese pages only.
            actions: QEL.state.locale === "en-US" ? ["desktop", "tablet", "mobile"] : ["desktop", "tablet", "mobile", "mp-wechat", "zhihu"],
          },
          toolbar: ["headings", "bold", "italic", "strike", "|", "line", "quote", "list", "ordered-list", "check", "|",
            "code", "inline-code", "link", "table", "|", "undo", "redo"],
          upload: { accept: "image/*", multiple: false, handler: uploadFromVditor },
          // A click on a link node follows it as the preview does (Vditor
          // would open its raw target in a new window).
          link: { isOpen: false, click: function (marker) { if (marker) follow(marker.textContent); } },
          input: function () { if (!P.filling && P.mode === "write") noteVditorChange(true); },
          after: function () { teachWikiLinks(P.vditor); keepLastMarkdown(P.vditor); resolve(P.vditor); },
        });
        els.write.addEventListener("input", function () { if (!P.filling && P.mode === "write") noteVditorChange(false); }, true);
      });
    });
    return P.vditorReady;
  }

  // Vditor reports a change twice: the DOM event at once and its own
  // callback after its pause. The callback counts only for changes that
  // came without a DOM event (its toolbar), so the idle time runs from the
  // last key.
  var lastDomInput = 0;
  function noteVditorChange(fromCallback) {
    if (!fromCallback) lastDomInput = Date.now();
    else if (Date.now() - lastDomInput < 2000) return;
    changed("vditor");
  }

  // Keeps `text`, just put into the editor ("cm" or "vditor"), as the text
  // the editor's own text is merged into (P.kept): for the rich editor its
  // form of it is read from the DOM it was filled with, when the page is
  // idle or when first needed.
  function keepFilled(text, editor) {
    if (editor !== "vditor") {
      P.kept = { base: text };
      return;
    }
    var dom = P.vditor.vditor.ir.element.innerHTML, lute = P.vditor.vditor.lute;
    var kept = P.kept = QEL.docMerge.start(text, function () { return lute.VditorIRDOM2Md(dom).replace(/\u00a0/g, " "); });
    whenIdle(function () {
      try { if (P.kept === kept) kept.prepare(); } catch (e) { console.error(e); }
    });
  }

  // Puts `text` into the editor ("cm" or "vditor") and keeps it for what the
  // editor gives back (keepFilled); filling is no change.
  function fill(text, editor) {
    P.filling = true;
    try {
      if (editor === "vditor") {
        P.vditor.setValue(QEL.docMerge.toLF(text), true);
        keepFilled(text, editor);
      } else {
        keepFilled(text, editor);
        // A state of its own: the undo history never reaches into the
        // text the editor held before.
        P.cm.setState(window.CodeMirror.EditorState.create({ doc: text, extensions: cmExtensions(text.length > LARGE) }));
        P.cm.scrollDOM.scrollTop = 0;
      }
    } finally {
      P.filling = false;
    }
  }

  // Shows the pane's editor for `mode` holding `text`, the text of the
  // binding `bind` ({path, seq, editor}); resolves true once the editor
  // holds it and is bound, false when another open came first. The editor
  // bound before stays bound (and is what a save reads) until then.
  function showMode(mode, text, bind) {
    P.mode = mode;
    els.pane.dataset.mode = mode;
    // The rich editor works over the whole text on every pause: a long
    // document is written as source, beside its preview or alone.
    var long = text.length > LARGE;
    els.modeBtns.forEach(function (b) {
      var m = b.dataset.mode;
      b.setAttribute("aria-pressed", String(m === mode));
      b.disabled = m === "write" && long && mode !== "write";
      b.title = b.disabled ? t("modeHint.tooLong") : t("modeHint." + m);
    });
    els.error.hidden = true;
    els.pane.classList.remove("open-failed");
    els.write.hidden = mode !== "write";
    els.source.hidden = mode === "write";
    els.preview.hidden = mode !== "split";
    var editor = mode === "write" ? "vditor" : "cm";
    var ready = mode === "write" ? ensureVditor(text) : ensureCM();
    return ready.then(function () {
      if (bind.seq !== P.seq) return false;
      fill(text, editor);
      bind.editor = editor;
      P.bound = bind;
      if (mode === "split") {
        // The preview follows once the text has been painted.
        clearPreview();
        requestAnimationFrame(function () { P.previewTimer = setTimeout(renderPreview, 0); });
      }
      return true;
    });
  }

  function switchMode(mode) {
    var b = P.bound;
    if (mode === P.mode || !b) return Promise.resolve(false);
    closeFind();
    var text = boundText(b), from = P.mode;
    if (mode === "write" && text.length > LARGE) return Promise.resolve(false);
    QEL.store.set("qel_doc_mode", mode);
    return showMode(mode, text, b).catch(function (e) {
      // The editor of the view before still holds the text and is bound.
      console.error(e);
      QEL.toast(t("modeFailed"), { kind: "error" });
      return P.bound === b ? showMode(from, boundText(b), b) : false;
    });
  }

  // ---- Opening and closing ------------------------------------------------------------

  function setHeader() {
    els.crumbs.textContent = "";
    if (!P.path) return;
    var folder = QEL.docs.folderDisplay(P.path);
    if (folder) els.crumbs.appendChild(h("span", { class: "doc-crumb-folder" }, folder + " /"));
    els.crumbs.appendChild(h("span", { class: "doc-crumb-name" }, QEL.docs.fileTitle(P.path)));
    els.crumbs.title = QEL.docs.display(P.path);
  }

  // Nothing is bound from here on: the editor's text belongs to no
  // document, its changes count for nothing and nothing is saved.
  function unbind() {
    closeFind();
    clearTimeout(P.idle);
    P.idle = 0;
    P.bound = null;
    P.rev = P.savedRev = 0;
    P.deadline = 0;
    if (P.sync) P.sync.loaded("");
  }

  // While a document opens, the editors take no input (what was typed
  // would be replaced by the new text).
  function setOpening(on) {
    var was = P.opening;
    P.opening = on;
    if (!on) QEL.emit("doc-opening-ended");
    if (!els.pane) return;
    if (on && !was) P.refocus = els.write.contains(document.activeElement) || els.source.contains(document.activeElement);
    els.write.inert = els.source.inert = on;
  }

  // The editor takes the focus back when it had it as an opening began.
  function refocus() {
    if (P.refocus && P.bound) (P.bound.editor === "vditor" ? P.vditor : P.cm).focus();
  }

  // The pane shows `path` with the reason it could not be opened; nothing
  // is bound. `e` is the failed reply ({reply}) or what was thrown.
  function failOpen(path, e) {
    setOpening(false);
    unbind();
    P.path = path;
    P.doc = null;
    clearTimeout(P.previewTimer);
    clearPreview();
    setHeader();
    els.write.hidden = els.source.hidden = els.preview.hidden = true;
    els.modeBtns.forEach(function (b) { b.disabled = true; });
    els.info.textContent = "";
    var reply = e && e.reply;
    els.errorText.textContent = reply ? t("openFailed", { error: reply.error }) : t("openBroken");
    els.error.hidden = false;
    els.pane.classList.add("open-failed");
    QEL.main.show(els.pane);
    QEL.emit("doc-open", { path: path });
    setStatus();
    if (!reply) console.error(e);
  }

  // Opens `path` in the pane (saving the document it held first); resolves
  // true once its text shows, false when it failed or another open came.
  function open(path) {
    if (!path) return Promise.resolve(false);
    mount();
    if (path === P.path && P.bound && P.bound.path === path) {
      // Back to the document still shown: an open of another one that is
      // still saving this one gives way.
      if (P.opening) { P.seq++; setOpening(false); refocus(); }
      QEL.main.show(els.pane);
      return Promise.resolve(true);
    }
    var seq = ++P.seq;
    // From here on what is typed is meant for `path`: the editors take no
    // input while the document before is saved and the new one read.
    setOpening(true);
    return settle().then(function (saved) {
      if (seq !== P.seq) return false;
      // The document before could not be saved: it stays open with its
      // text (the failure was shown, the save is tried again); its bar,
      // when the file changed elsewhere, is what the person sees.
      if (!saved && dirty()) {
        setOpening(false);
        if (P.sync.blocked()) QEL.main.show(els.pane);
        else refocus();
        return false;
      }
      unbind();
      setOpening(true);
      // The text typed here that never reached the file, if any, comes
      // along (drafts.js).
      return Promise.all([QEL.api("GET", "/api/doc?" + new URLSearchParams({ path: path })), QEL.drafts.get("doc", path)]).then(function (got) {
        var r = got[0];
        if (seq !== P.seq) return false;
        P.path = path;
        P.doc = null;
        setHeader();
        QEL.main.show(els.pane);
        QEL.emit("doc-open", { path: path });
        if (!r.ok) throw { reply: r };
        var d = r.data, text = d.content;
        if (typeof text !== "string") throw new TypeError("the document reply holds no text");
        P.tags = { ai: QEL.splitTags(d.tags), manual: QEL.splitTags(d.manual_tags) };
        P.doc = d;
        P.sync.loaded(d.revision);
        renderInfo();
        loadSide(path, seq);
        setStatus();
        var draft = P.sync.recall(got[1], text);
        if (draft) text = draft.text;
        return showMode(preferredMode(text), text, { path: path, seq: seq, editor: "" }).then(function (shown) {
          if (!shown || seq !== P.seq) return false;
          // The draft is in the editor as unsaved changes; the bar offers it.
          if (draft) { P.rev++; P.sync.offer(draft); }
          setOpening(false);
          refocus();
          setStatus();
          QEL.store.set("qel_doc_last", path);
          return true;
        });
      });
    }).catch(function (e) {
      if (seq !== P.seq) return false;
      failOpen(path, e);
      return false;
    });
  }

  // Closes the pane after saving; `drop` (a deleted document) drops the
  // pending save instead. A document whose save failed stays open.
  function close(drop) {
    var done = drop ? Promise.resolve(true) : flush();
    return done.then(function (saved) {
      if (!saved && dirty()) return false;
      if (drop && P.path) QEL.drafts.drop("doc", P.path, true);
      P.seq++;
      if (!drop && P.path) QEL.emit("tab-closed", { kind: "doc", path: P.path });
      unbind();
      setOpening(false);
      P.path = "";
      P.doc = null;
      QEL.store.remove("qel_doc_last");
      QEL.emit("doc-open", { path: "" });
      if (els.pane && !els.pane.hidden) QEL.main.home();
    });
  }

  // The reply of a restore from the history: the file changed on disk.
  function reload(path) {
    if (!P.path || (path && path !== P.path)) return Promise.resolve(false);
    var p = P.path;
    unbind();
    P.path = "";
    P.doc = null;
    return open(p);
  }

  // A move or rename rewrote the document's path; the bound text moved
  // with its file.
  function renamed(oldPath, newPath) {
    var moved = function (p) { return p === oldPath || p.indexOf(oldPath + "/") === 0 ? newPath + p.slice(oldPath.length) : p; };
    if (P.bound && moved(P.bound.path) !== P.bound.path) {
      P.bound.path = moved(P.bound.path);
      P.sync.moved();
    }
    if (!P.path || moved(P.path) === P.path) return;
    P.path = moved(P.path);
    if (P.doc) P.doc.path = P.path;
    setHeader();
    if (P.bound) QEL.store.set("qel_doc_last", P.path);
  }

  // ---- The file changed elsewhere (item-sync.js holds the bar) --------------------

  // Fills the bound editor with the file's text again, in place: only the
  // stretch that differs is replaced, so the caret and the scroll stay where
  // they can. A reload that is not forced gives way to typing meanwhile.
  function reloadInPlace(force) {
    var b = P.bound, seq = P.seq, rev = P.rev;
    if (!b) return Promise.resolve(false);
    return QEL.api("GET", "/api/doc?" + new URLSearchParams({ path: b.path })).then(function (r) {
      if (P.bound !== b || seq !== P.seq || !r.ok || typeof r.data.content !== "string") return false;
      if (!force && (P.rev !== rev || dirty())) { P.sync.changed(r.data.revision); return false; }
      var text = r.data.content;
      P.filling = true;
      try {
        if (b.editor === "cm") {
          var old = P.cm.state.doc.toString(), e = sameEnds(old, text);
          P.cm.dispatch({ changes: { from: e.a, to: old.length - e.z, insert: text.slice(e.a, text.length - e.z) },
            annotations: window.CodeMirror.Transaction.addToHistory.of(false) });
        } else {
          var box = els.write.querySelector(".vditor-reset"), top = box ? box.scrollTop : 0;
          P.vditor.setValue(QEL.docMerge.toLF(text), true);
          if (box) box.scrollTop = top;
        }
        // What the next save merges into is the text now in the file.
        keepFilled(text, b.editor);
      } finally {
        P.filling = false;
      }
      clearTimeout(P.idle);
      P.idle = P.deadline = 0;
      P.savedRev = P.rev;
      if (P.doc) P.doc.content = text;
      P.sync.loaded(r.data.revision);
      if (P.mode === "split") schedulePreview();
      setStatus();
      return true;
    });
  }

  // The typed text as a new document beside the one that changed, which
  // keeps the file's version; the pane goes on with the copy.
  function saveCopy() {
    var b = P.bound;
    if (!b) return Promise.resolve(false);
    var text = boundText(b), dir = b.path.slice(0, b.path.lastIndexOf("/") + 1), stem = QEL.docs.fileTitle(b.path);
    return QEL.itemSync.createFree(function (n) { return dir + stem + " (" + n + ").md"; }, function (path) {
      return QEL.api("POST", "/api/doc", { path: path, content: text, base_revision: "none" });
    }, QEL.docs.has).then(function (path) {
      if (!path || P.bound !== b) return false;
      P.savedRev = P.rev;
      P.sync.clear();
      QEL.toast(QEL.t("sync.savedCopy", { name: QEL.docs.display(path) }));
      return QEL.docs.loadTree().then(function () { return QEL.docs.open(path); }).then(function () { return true; });
    });
  }

  function track() {
    P.sync = QEL.itemSync.item({
      kind: "doc",
      path: function () { return P.bound ? P.bound.path : ""; },
      place: function (bar) { els.pane.insertBefore(bar, els.pane.querySelector(".doc-body")); },
      dirty: dirty,
      busy: function () { return !!P.saving || P.opening || !P.bound; },
      text: function () { return P.bound ? boundText(P.bound) : ""; },
      reload: reloadInPlace,
      // The file may be made anew (its file was gone): the tree shows it.
      saveNow: function () { return save(true).then(function (ok) { if (ok) QEL.docs.loadTree(); return ok; }); },
      saveCopy: saveCopy,
      // Its file is gone: the pane closes, the tree no longer shows it.
      close: function () {
        var path = P.bound ? P.bound.path : P.path;
        return close(true).then(function () {
          QEL.emit("tab-forget", { kind: "doc", path: path });
          return QEL.docs.loadTree();
        });
      },
    });
  }

  function iconBtn(icon, title, onClick, extra) {
    var b = h("button", Object.assign({ type: "button", class: "icon-btn", title: title, "aria-label": title }, extra || {}), QEL.icon(icon));
    b.addEventListener("click", onClick);
    return b;
  }

  function mount() {
    if (els.pane) return;
    els.crumbs = h("div", { class: "doc-crumbs" });
    els.status = h("span", { class: "doc-status", role: "status" });
    els.modeBtns = MODES.map(function (m) {
      var b = h("button", { type: "button", dataset: { mode: m }, "aria-pressed": "false", title: t("modeHint." + m) }, t("mode." + m));
      b.addEventListener("click", function () { switchMode(m); });
      return b;
    });
    els.fav = iconBtn("star", t("favorite"), toggleFavorite, { "aria-pressed": "false" });
    var seg = h("div", { class: "segmented", role: "group", "aria-label": t("modeLabel") });
    els.modeBtns.forEach(function (b) { seg.appendChild(b); });
    var bar = h("header", { class: "doc-bar" }, els.crumbs, els.status, seg,
      iconBtn("paperclip", t("attach"), pickAttachment),
      iconBtn("printer", t("exportPdf"), function () { QEL.docPrint.exportPDF(); }),
      els.fav,
      iconBtn("history", t("history"), function () { flush().then(function () { QEL.history.open("doc", P.path); }); }),
      iconBtn("panel-right", t("toggleInfo"), function () {
        var off = !els.pane.classList.toggle("info-hidden");
        QEL.store.set("qel_doc_info", off ? "1" : "0");
      }),
      iconBtn("close", QEL.t("common.close"), function () { close(false); }));
    els.write = h("div", { class: "doc-write" });
    els.source = h("div", { class: "doc-source", hidden: true });
    els.preview = h("div", { class: "doc-preview", hidden: true });
    els.preview.addEventListener("click", clickLink);
    var diagramMenu = function (e) { QEL.docExport.diagramMenu(e); };
    els.preview.addEventListener("contextmenu", diagramMenu);
    els.write.addEventListener("contextmenu", diagramMenu);
    els.preview.addEventListener("scroll", scheduleFill, { passive: true });
    if (window.ResizeObserver) new ResizeObserver(scheduleFill).observe(els.preview);
    els.write.addEventListener("click", clickLink, true);
    els.errorText = h("p", { class: "doc-error-text" });
    els.error = h("div", { class: "doc-error", role: "alert", hidden: true }, els.errorText,
      h("button", { type: "button", class: "btn", onclick: function () { if (P.path && !P.bound) open(P.path); } }, t("openRetry")));
    els.info = h("aside", { class: "doc-info", "aria-label": t("info") });
    els.pane = h("section", { id: "docPane", class: "doc-pane" }, bar,
      h("div", { class: "doc-body" }, h("div", { class: "doc-editors" }, els.write, els.source, els.preview, els.error), els.info));
    if (QEL.store.get("qel_doc_info") === "0") els.pane.classList.add("info-hidden");
    QEL.main.add(els.pane, { onHide: function () { flush(true); } });
    track();
  }

  // ---- Wiring -----------------------------------------------------------------

  QEL.on("open-doc", function (d) {
    if (!d || !d.path) return;
    open(d.path).then(function (ok) { if (ok && d.line) goToLine(d.line, d.find); });
  });
  var drawnTheme = "";
  QEL.on("theme", function () {
    if (P.vditor && P.vditor.setTheme) {
      var dark = vditorTheme() === "dark";
      P.vditor.setTheme(dark ? "dark" : "classic", dark ? "dark" : "light", dark ? "github-dark" : "github");
    }
    // (The event comes for a new font or scale too.)
    if (diagramTheme() !== drawnTheme) {
      drawnTheme = diagramTheme();
      redrawDiagrams(els);
    }
  });

  QEL.keymap.handle("save-doc", function () {
    if (!P.path || !els.pane || els.pane.hidden) return false;
    save(true);
    return true;
  });

  QEL.keymap.handle("close-tab", function () {
    if (!P.path || !els.pane || els.pane.hidden || QEL.dialog.anyOpen()) return false;
    close(false);
    return true;
  });

  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden" && dirty()) save(false);
  });
  window.addEventListener("pagehide", function () {
    if (dirty() && !P.saving) save(false, { keepalive: true });
  });

  // Another feature reads or rewrote the document's file.
  QEL.on("item-flush", function (d) {
    if (d.kind !== "doc") return undefined;
    return d.path && d.path !== P.path ? Promise.resolve() : flush();
  });
  QEL.on("item-reload", function (d) { if (d.kind === "doc") reload(d.path); });
  // The server takes the page's requests again: what waits is sent now.
  QEL.on("access-restored", function () { if (dirty() && P.bound && !P.sync.blocked()) save(false); });
  QEL.on("vault-leaving", function () { return flush(); });

  QEL.docEditor = {
    state: P,
    open: open,
    close: close,
    save: save,
    flush: flush,
    reload: reload,
    renamed: renamed,
    currentPath: function () { return P.path; },
    // The path whose text the editor holds ("" while opening or failed).
    boundPath: function () { return P.bound ? P.bound.path : ""; },
    // The editor's whole text when it holds `path` (any document when
    // `path` is empty), else null.
    text: function (path) { return P.bound && (!path || P.bound.path === path) ? boundText(P.bound) : null; },
    dirty: dirty,
    mode: function () { return P.mode; },
    setMode: switchMode,
    follow: follow,
    loadMarkdown: loadMarkdown,
    // Markdown as the preview shows it, sanitised (null before marked is up).
    renderHTML: renderHTML,
    // (source, {print}) -> the promise of a diagram's drawing as HTML.
    drawDiagram: QEL.docDiagrams.drawDiagram,
    // A text's blocks as the preview cuts it: (text, from) -> {blocks: [{start, src}]}.
    scanBlocks: function (text, from) { return scanBlocks(text, from || 0); },
    loadVendor: loadVendor,
    upload: upload,
    addInfoSection: QEL.docInfo.addInfoSection,
    refreshInfo: renderInfo,
  };
})();
