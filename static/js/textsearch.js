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
  var S = { timer: 0, seq: 0, query: "", modes: { case: false, word: false, regex: false }, reply: null, state: "idle", error: "" };

  var displayPath = QEL.docPath.display;

  // The narrow side bar would cut a line before its match: a long lead-in
  // keeps only its last characters.
  var LEAD = 14;
  function marked(html) {
    var span = QEL.searchView.marks(h("span", { class: "ts-text" }), html);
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
      h("span", { class: "ts-file-title" }, f.title || (f.kind ? f.rel_path : QEL.docPath.title(f.rel_path))),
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
    if (S.state === "pattern") { box.appendChild(h("div", { class: "side-empty search-error", role: "alert" }, t("badPattern"))); return; }
    var none = QEL.searchView.stateLine(S, t, !!(r && r.files.length));
    if (none) { box.appendChild(none); return; }
    if (r.truncated) box.appendChild(h("div", { class: "ts-truncated", role: "note" }, t("truncated")));
    r.files.forEach(function (f) { box.appendChild(fileBlock(f)); });
  }

  function params(query) {
    var p = new URLSearchParams({ q: query });
    MODES.forEach(function (m) { if (S.modes[m.key]) p.set(m.key, "1"); });
    return p;
  }

  function modeButton(m) {
    var b = h("button", { type: "button", class: "ts-mode", "aria-pressed": "false", title: t("mode." + m.key), "aria-label": t("mode." + m.key) }, m.label);
    b.addEventListener("click", function () {
      S.modes[m.key] = !S.modes[m.key];
      b.setAttribute("aria-pressed", String(S.modes[m.key]));
      if (els.input.value.trim()) els.run(els.input.value);
      els.input.focus();
    });
    return b;
  }

  function refreshHint() {
    els.input.placeholder = t("placeholder") + QEL.keymap.hint("text-search");
  }

  // The modes beside the box; the arrows move between the box and the
  // lines, Enter searches at once.
  var modes = h("div", { class: "ts-modes", role: "group", "aria-label": t("modes") });
  MODES.forEach(function (m) { modes.appendChild(modeButton(m)); });
  els = QEL.searchView.build(S, {
    id: "textsearch", icon: "text-search", title: "textsearch.title", action: "text-search", element: "viewTextSearch",
    input: { id: "textSearchInput", "aria-label": t("placeholder") },
    heading: h("span", null, t("title")), box: "search-box ts-box", tools: [modes],
    list: "ts-results", items: ".ts-file, .ts-line", delay: DELAY,
    ask: function (query, signal) { return QEL.api("GET", "/api/textsearch?" + params(query), undefined, { signal: signal }); },
    take: function (data) {
      if (data.regex_error) {
        S.state = "pattern";
        S.reply = null;
        return;
      }
      S.reply = { files: Array.isArray(data.files) ? data.files : [], total: data.total || 0, truncated: !!data.truncated };
    },
    clear: function () { S.reply = null; },
    render: render,
  });
  if (!els) return;
  refreshHint();
  render();
  QEL.on("keymap", refreshHint);
  QEL.textSearch = { run: els.run, state: S };
})();
