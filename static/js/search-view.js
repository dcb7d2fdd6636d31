"use strict";
// What the side bar's two search views (search.js, textsearch.js) share:
// the view (a heading with a count, the query box, the result list) and its
// place on the activity bar and in the key bindings; the search a moment
// after the last key, whose reply a later query overtakes; the arrows
// between the box and the results, Enter and Escape in the box; the line
// shown in place of results; and the server's excerpts, which keep <mark>
// as their only element.
//
//   var els = QEL.searchView.build(S, {
//     id: "search", icon: "search", title: "search.title", action: "smart-search",
//     element: "viewSearch", input: {id: "searchInput", ...}, heading: el,
//     box: "search-box", tools: [elements beside the box],
//     list: "search-results", items: ".search-item",   // what the arrows move between
//     delay: 250,
//     ask: function (query, signal) { return QEL.api(..., { signal: signal }); },
//     take: function (data) {},       // a reply's data into S (S.state is "done")
//     clear: function () {},          // no results in S
//     render: render,                 // S into the view
//     enter: function (query) {},     // Enter in the box (default: search at once)
//   });
//
// S holds {timer, seq, query, state ("idle", "loading", "error", "done" or
// the view's own), error}. build returns {side, input, count, list,
// run(query)}, or null where the page has no side bar.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var h = QEL.h;

  // `el` holding an excerpt of the server: only <mark> survives; every
  // other tag goes, its text stays as text.
  function marks(el, html) {
    el.innerHTML = QEL.sanitize(String(html || ""), { ALLOWED_TAGS: ["mark"], ALLOWED_ATTR: [] });
    return el;
  }

  // The line the list shows in place of results (null when it has them to
  // show): the hint before a query, a note while the first reply is awaited,
  // the server's error, or that nothing matched. `t` gives the view's texts.
  function stateLine(S, t, found) {
    if (S.state === "idle") return h("div", { class: "side-empty" }, t("hint"));
    if (S.state === "loading" && !found) return h("div", { class: "side-empty" }, t("searching"));
    if (S.state === "error") return h("div", { class: "side-empty search-error", role: "alert" }, S.error);
    if (!found) return h("div", { class: "side-empty" }, t("none", { query: S.query }));
    return null;
  }

  function build(S, o) {
    var els = {};

    var pending = null; // the AbortController of the request under way
    function run(query) {
      clearTimeout(S.timer);
      S.timer = 0;
      S.query = query;
      var seq = ++S.seq;
      // The request under way answers a query nobody waits for any more: the
      // server stops working on it once it is cancelled.
      if (pending) pending.abort();
      pending = null;
      if (!query.trim()) {
        S.state = "idle";
        o.clear();
        o.render();
        return Promise.resolve();
      }
      S.state = "loading";
      o.render();
      pending = new AbortController();
      return o.ask(query, pending.signal).then(function (res) {
        if (seq !== S.seq) return; // a later query is under way
        if (!res.ok) {
          S.state = "error";
          S.error = res.error;
          o.clear();
        } else {
          S.state = "done";
          o.take(res.data);
        }
        o.render();
      });
    }

    function schedule() {
      clearTimeout(S.timer);
      var q = els.input.value;
      S.timer = setTimeout(function () { run(q); }, o.delay);
    }

    // Arrows move between the box and the results.
    function onKey(e) {
      var items = Array.prototype.slice.call(els.list.querySelectorAll(o.items));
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
        (o.enter || run)(els.input.value);
      } else if (e.key === "Escape" && e.target === els.input && els.input.value) {
        e.preventDefault();
        els.input.value = "";
        run("");
      }
    }

    function focusBox() {
      els.input.focus();
      els.input.select();
    }

    var side = QEL.$("sideViews");
    if (!side) return null;
    els.side = h("section", { id: o.element, class: "side-view", hidden: true });
    els.input = h("input", Object.assign({ type: "search", class: "field search-input", autocomplete: "off", spellcheck: "false" }, o.input));
    els.input.addEventListener("input", schedule);
    els.count = h("span", { class: "search-count", "aria-live": "polite" });
    els.list = h("div", { class: o.list, role: "list" });
    var box = h("div", { class: o.box || "search-box" }, els.input);
    (o.tools || []).forEach(function (el) { box.appendChild(el); });
    els.side.addEventListener("keydown", onKey);
    els.side.appendChild(h("div", { class: "side-section" },
      h("div", { class: "side-section-head" }, o.heading, els.count),
      box, els.list));
    side.appendChild(els.side);

    QEL.views.register({ id: o.id, icon: o.icon, title: o.title, action: o.action, element: els.side, onShow: focusBox });
    QEL.keymap.handle(o.action, function () {
      if (QEL.dialog.anyOpen()) return false;
      var shown = QEL.views.show(o.id);
      if (shown) focusBox();
      return shown;
    });
    els.run = run;
    return els;
  }

  QEL.searchView = { build: build, marks: marks, stateLine: stateLine };
})();
