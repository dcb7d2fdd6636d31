"use strict";
// The side bar's text-search view: the literal search over the vault's
// files that GET /api/textsearch answers, with its three modes (case,
// whole word, regular expression). Files are listed with their matching
// lines; each line is the file's text, escaped by the server, with <mark>
// around the matches, and passes DOMPurify with <mark> as the only element
// allowed. A line opens its document at that line; an asset line opens
// the whiteboard, mind map or sheet.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("textsearch." + key, vars); };
  var h = QEL.h;
  var DELAY = 300;
  var MODES = [
    { key: "case", label: "Aa" },
    { key: "word", label: "ab" },
    { key: "regex", label: ".*" },
  ];

  var els = {};
  var S = { timer: 0, seq: 0, query: "", modes: { case: false, word: false, regex: false }, reply: null, state: "idle", error: "", abort: null };

  function displayPath(rel) {
    return String(rel || "").replace(/^personal\/(post\/)?/, "").replace(/\.md$/i, "");
  }

  // The narrow side bar would cut a line before its match: a long lead-in
  // keeps only its last characters.
  var LEAD = 14;
  function marked(html) {
    var span = h("span", { class: "ts-text" });
    span.innerHTML = QEL.sanitize(String(html || ""), { ALLOWED_TAGS: ["mark"], ALLOWED_ATTR: [] });
    var lead = [];
    for (var n = span.firstChild; n && n.nodeType === Node.TEXT_NODE; n = n.nextSibling) lead.push(n);
    var text = lead.map(function (x) { return x.nodeValue; }).join("");
    if (span.querySelector("mark") && Array.from(text).length > LEAD + 4) {
      lead.forEach(function (x) { x.remove(); });
      span.insertBefore(document.createTextNode("…" + Array.from(text).slice(-LEAD).join("").replace(/^…/, "")), span.firstChild);
    }
    return span;
  }

  function openMatch(file, line) {
    if (file.kind) {
      QEL.emit("open-asset", { kind: file.kind, path: file.rel_path });
      return;
    }
    QEL.emit("open-doc", { path: file.rel_path, line: line || 0, find: { query: S.query, modes: Object.assign({}, S.modes) } });
  }

  var KIND_ICON = { whiteboard: "whiteboard", mindmap: "mindmap", sheet: "sheet" };

  function fileBlock(f) {
    var head = h("button", { type: "button", class: "side-item ts-file", title: f.kind ? f.rel_path : displayPath(f.rel_path) },
      QEL.icon(KIND_ICON[f.kind] || "file"),
      h("span", { class: "ts-file-title" }, f.title || displayPath(f.rel_path)),
      h("span", { class: "ts-file-path" }, f.kind ? t("kind." + f.kind) : displayPath(f.rel_path)),
      h("span", { class: "ts-count" }, String(f.count)));
    head.addEventListener("click", function () { openMatch(f, (f.matches[0] || {}).line); });
    var lines = h("div", { class: "ts-lines" });
    (f.matches || []).forEach(function (m) {
      var row = h("button", { type: "button", class: "ts-line" },
        m.line ? h("span", { class: "ts-lineno" }, String(m.line)) : null, marked(m.html));
      row.addEventListener("click", function () { openMatch(f, m.line); });
      lines.appendChild(row);
    });
    if (f.count > (f.matches || []).length) {
      lines.appendChild(h("div", { class: "ts-more" }, t("moreLines", { n: f.count - f.matches.length })));
    }
    return h("div", { class: "ts-group", role: "listitem" }, head, lines);
  }

  function render() {
    var box = els.list;
    box.textContent = "";
    var r = S.reply;
    els.count.textContent = S.state === "done" && r && r.files.length ? t("count", { n: r.total, files: r.files.length }) : "";
    els.input.classList.toggle("invalid", S.state === "pattern");
    if (S.state === "idle") { box.appendChild(h("div", { class: "side-empty" }, t("hint"))); return; }
    if (S.state === "loading" && !r) { box.appendChild(h("div", { class: "side-empty" }, t("searching"))); return; }
    if (S.state === "pattern") { box.appendChild(h("div", { class: "side-empty search-error", role: "alert" }, t("badPattern"))); return; }
    if (S.state === "error") { box.appendChild(h("div", { class: "side-empty search-error", role: "alert" }, S.error)); return; }
    if (!r || !r.files.length) { box.appendChild(h("div", { class: "side-empty" }, t("none", { query: S.query }))); return; }
    if (r.truncated) box.appendChild(h("div", { class: "ts-truncated", role: "note" }, t("truncated")));
    r.files.forEach(function (f) { box.appendChild(fileBlock(f)); });
  }

  function params(query) {
    var p = new URLSearchParams({ q: query });
    MODES.forEach(function (m) { if (S.modes[m.key]) p.set(m.key, "1"); });
    return p;
  }

  function run(query) {
    clearTimeout(S.timer);
    S.timer = 0;
    S.query = query;
    var seq = ++S.seq;
    // The request under way answers a query nobody waits for any more: the
    // server stops working on it once it is cancelled.
    if (S.abort) S.abort.abort();
    S.abort = null;
    if (!query.trim()) {
      S.state = "idle";
      S.reply = null;
      render();
      return Promise.resolve();
    }
    S.state = "loading";
    render();
    S.abort = new AbortController();
    return QEL.api("GET", "/api/textsearch?" + params(query), undefined, { signal: S.abort.signal }).then(function (res) {
      if (seq !== S.seq) return; // a later query is under way
      if (!res.ok) {
        S.state = "error";
        S.error = res.error;
        S.reply = null;
      } else if (res.data.regex_error) {
        S.state = "pattern";
        S.reply = null;
      } else {
        S.state = "done";
        S.reply = { files: Array.isArray(res.data.files) ? res.data.files : [], total: res.data.total || 0, truncated: !!res.data.truncated };
      }
      render();
    });
  }

  function schedule() {
    clearTimeout(S.timer);
    var q = els.input.value;
    S.timer = setTimeout(function () { run(q); }, DELAY);
  }

  function modeButton(m) {
    var b = h("button", { type: "button", class: "ts-mode", "aria-pressed": "false", title: t("mode." + m.key), "aria-label": t("mode." + m.key) }, m.label);
    b.addEventListener("click", function () {
      S.modes[m.key] = !S.modes[m.key];
      b.setAttribute("aria-pressed", String(S.modes[m.key]));
      if (els.input.value.trim()) run(els.input.value);
      els.input.focus();
    });
    return b;
  }

  // Arrows move between the box and the lines; Enter searches at once.
  function onKey(e) {
    var items = Array.prototype.slice.call(els.list.querySelectorAll(".ts-file, .ts-line"));
    var at = items.indexOf(document.activeElement);
    if (e.key === "ArrowDown" && items.length) {
      e.preventDefault();
      items[Math.min(at + 1, items.length - 1)].focus();
    } else if (e.key === "ArrowUp" && at >= 0) {
      e.preventDefault();
      if (at === 0) els.input.focus();
      else items[at - 1].focus();
    } else if (e.key === "Enter" && e.target === els.input) {
      e.preventDefault();
      run(els.input.value);
    } else if (e.key === "Escape" && e.target === els.input && els.input.value) {
      e.preventDefault();
      els.input.value = "";
      run("");
    }
  }

  function refreshHint() {
    els.input.placeholder = t("placeholder") + QEL.keymap.hint("text-search");
  }

  function mount() {
    var side = QEL.$("sideViews");
    if (!side) return false;
    els.side = h("section", { id: "viewTextSearch", class: "side-view", hidden: true });
    els.input = h("input", {
      type: "search", class: "field search-input", id: "textSearchInput", autocomplete: "off", spellcheck: "false",
      "aria-label": t("placeholder"),
    });
    els.input.addEventListener("input", schedule);
    els.count = h("span", { class: "search-count", "aria-live": "polite" });
    els.list = h("div", { class: "ts-results", role: "list" });
    var modes = h("div", { class: "ts-modes", role: "group", "aria-label": t("modes") });
    MODES.forEach(function (m) { modes.appendChild(modeButton(m)); });
    els.side.addEventListener("keydown", onKey);
    els.side.appendChild(h("div", { class: "side-section" },
      h("div", { class: "side-section-head" }, h("span", null, t("title")), els.count),
      h("div", { class: "search-box ts-box" }, els.input, modes), els.list));
    side.appendChild(els.side);
    refreshHint();
    render();
    return true;
  }

  function focusBox() {
    els.input.focus();
    els.input.select();
  }

  if (!mount()) return;
  QEL.views.register({ id: "textsearch", icon: "text-search", title: "textsearch.title", action: "text-search", element: els.side, onShow: focusBox });
  QEL.keymap.handle("text-search", function () {
    if (QEL.dialog.anyOpen()) return false;
    var shown = QEL.views.show("textsearch");
    if (shown) focusBox();
    return shown;
  });
  QEL.on("keymap", refreshHint);
  QEL.textSearch = { run: run, state: S };
})();
