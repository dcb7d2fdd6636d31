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
  var S = { timer: 0, seq: 0, query: "", results: [], state: "idle", error: "", abort: null };

  // The path as people read it: no "personal/post/" area, no ".md".
  function displayPath(rel) {
    return String(rel || "").replace(/^personal\/(post\/)?/, "").replace(/\.md$/i, "");
  }
  function folderOf(rel) {
    var p = displayPath(rel);
    var cut = p.lastIndexOf("/");
    return cut > 0 ? p.slice(0, cut) : "";
  }

  // Only <mark> survives; every other tag goes, its text stays as text.
  function excerpt(snippet) {
    var div = h("div", { class: "search-snippet" });
    div.innerHTML = QEL.sanitize(String(snippet || ""), { ALLOWED_TAGS: ["mark"], ALLOWED_ATTR: [] });
    return div;
  }

  function open(r) {
    QEL.emit("open-doc", { path: r.rel_path });
  }

  function item(r, i) {
    var title = r.title || displayPath(r.rel_path).split("/").pop();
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
    if (S.state === "idle") { box.appendChild(h("div", { class: "side-empty" }, t("hint"))); return; }
    if (S.state === "loading" && !S.results.length) { box.appendChild(h("div", { class: "side-empty" }, t("searching"))); return; }
    if (S.state === "error") { box.appendChild(h("div", { class: "side-empty search-error", role: "alert" }, S.error)); return; }
    if (!S.results.length) { box.appendChild(h("div", { class: "side-empty" }, t("none", { query: S.query }))); return; }
    S.results.forEach(function (r, i) { box.appendChild(item(r, i)); });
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
      S.results = [];
      render();
      return Promise.resolve();
    }
    S.state = "loading";
    render();
    S.abort = new AbortController();
    return QEL.api("GET", "/api/search?q=" + encodeURIComponent(query), undefined, { signal: S.abort.signal }).then(function (res) {
      if (seq !== S.seq) return; // a later query is under way
      if (!res.ok) {
        S.state = "error";
        S.error = res.error;
        S.results = [];
      } else {
        S.state = "done";
        S.results = Array.isArray(res.data.results) ? res.data.results : [];
      }
      render();
    });
  }

  function schedule() {
    clearTimeout(S.timer);
    var q = els.input.value;
    S.timer = setTimeout(function () { run(q); }, DELAY);
  }

  // Arrows move between the box and the results; Enter opens.
  function onKey(e) {
    var items = Array.prototype.slice.call(els.list.querySelectorAll(".search-item"));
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
      if (S.timer || els.input.value !== S.query) run(els.input.value);
      else if (S.results.length) open(S.results[0]);
    } else if (e.key === "Escape" && e.target === els.input && els.input.value) {
      e.preventDefault();
      els.input.value = "";
      run("");
    }
  }

  function mount() {
    var side = QEL.$("sideViews");
    if (!side) return false;
    els.side = h("section", { id: "viewSearch", class: "side-view", hidden: true });
    els.input = h("input", {
      type: "search", class: "field search-input", id: "searchInput", autocomplete: "off", spellcheck: "false",
      "data-i18n-placeholder": "search.placeholder", "data-i18n-aria": "search.placeholder",
    });
    els.input.addEventListener("input", schedule);
    els.count = h("span", { class: "search-count", "aria-live": "polite" });
    els.list = h("div", { class: "search-results", role: "list" });
    els.side.addEventListener("keydown", onKey);
    els.side.appendChild(h("div", { class: "side-section" },
      h("div", { class: "side-section-head" }, h("span", { "data-i18n": "search.title" }), els.count),
      h("div", { class: "search-box" }, els.input), els.list));
    side.appendChild(els.side);
    QEL.applyI18n(els.side);
    render();
    return true;
  }

  function focusBox() {
    els.input.focus();
    els.input.select();
  }

  if (!mount()) return;
  QEL.views.register({ id: "search", icon: "search", title: "search.title", action: "smart-search", element: els.side, onShow: focusBox });
  QEL.keymap.handle("smart-search", function () {
    if (QEL.dialog.anyOpen()) return false;
    var shown = QEL.views.show("search");
    if (shown) focusBox();
    return shown;
  });
  QEL.search = { run: run };
})();
