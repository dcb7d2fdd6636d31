"use strict";
// The side bar's search view: a query box and the ranked documents that
// GET /api/search answers, each with its excerpt. Excerpts of the full-text
// side are document text with <mark> around the matched words and nothing
// escaped, so they pass DOMPurify with <mark> as the only element allowed.
// Choosing a result asks the document workspace to open it ("open-doc").
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("search." + key, vars); };
  var h = QEL.h;
  var DELAY = 250;

  var els = {};
  var S = { timer: 0, seq: 0, query: "", results: [], state: "idle", error: "" };

  // The path as people read it: no "personal/post/" area, no ".md".
  var displayPath = QEL.docPath.display, folderOf = QEL.docPath.folder;

  function excerpt(snippet) {
    return QEL.searchView.marks(h("div", { class: "search-snippet" }), snippet);
  }

  function open(r) {
    QEL.emit("open-doc", { path: r.rel_path });
  }

  function item(r, i) {
    var title = r.title || QEL.docPath.title(r.rel_path);
    var btn = h("button", { type: "button", class: "side-item search-item", dataset: { index: String(i) }, title: displayPath(r.rel_path) },
      h("span", { class: "search-item-title" }, title));
    var folder = folderOf(r.rel_path);
    if (folder) btn.appendChild(h("span", { class: "search-item-path" }, folder));
    if (r.snippet) btn.appendChild(excerpt(r.snippet));
    btn.addEventListener("click", function () { open(r); });
    return btn;
  }

  function render() {
    var box = els.list;
    box.textContent = "";
    els.count.textContent = S.state === "done" && S.results.length ? t("count", { n: S.results.length }) : "";
    var none = QEL.searchView.stateLine(S, t, S.results.length > 0);
    if (none) { box.appendChild(none); return; }
    S.results.forEach(function (r, i) { box.appendChild(item(r, i)); });
  }

  // Enter searches what the box holds, or opens the first result when they
  // are its results.
  function enter(query) {
    if (S.timer || query !== S.query) els.run(query);
    else if (S.results.length) open(S.results[0]);
  }

  els = QEL.searchView.build(S, {
    id: "search", icon: "search", title: "search.title", action: "smart-search", element: "viewSearch",
    input: { id: "searchInput", "data-i18n-placeholder": "search.placeholder", "data-i18n-aria": "search.placeholder" },
    heading: h("span", { "data-i18n": "search.title" }), list: "search-results", items: ".search-item",
    delay: DELAY,
    ask: function (query, signal) { return QEL.api("GET", "/api/search?q=" + encodeURIComponent(query), undefined, { signal: signal }); },
    take: function (data) { S.results = Array.isArray(data.results) ? data.results : []; },
    clear: function () { S.results = []; },
    render: render,
    enter: enter,
  });
  if (!els) return;
  QEL.applyI18n(els.side);
  render();
  QEL.search = { run: els.run };
})();
