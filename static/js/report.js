"use strict";
// The monthly report: a pane of the main area with a month picker (the
// current month and every stored one), the report's figures and lists, and
// a refresh that regenerates the month with its AI parts while a progress
// line counts the seconds. The home screen shows a preview card of the
// current month that opens the report.
//
// Requests: GET /api/report/months for the picker, GET /api/report/monthly
// (refresh=1 to regenerate; a month never stored is generated on the spot,
// so both may take minutes) and GET /api/report/preview for the card.
// Texts from the model and from documents are set as text, never as markup.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("report." + key, vars); };
  var h = QEL.h;

  var els = {};
  var S = {
    month: "",       // the month shown or asked for
    current: "",     // the current month, as the server says
    months: [],      // the picker's months
    data: null,      // the report shown
    loading: false,  // a report request is running
    refreshing: false,
    error: "",
    seq: 0,
    started: 0,      // when the running request began (ms)
    timer: 0,
    preview: null,   // the home card's preview
  };

  // "2025-03" as the page's language names it.
  function monthName(key) {
    var m = /^(\d{4})-(\d{2})$/.exec(key || "");
    if (!m) return key || "";
    var year = Number(m[1]), month = Number(m[2]);
    if (QEL.state.locale === "en-US" && window.Intl) {
      return new Intl.DateTimeFormat("en-US", { year: "numeric", month: "long" }).format(new Date(year, month - 1, 1));
    }
    return t("monthLabel", { year: year, month: month });
  }

  // Lists shown as chips; the others are rows.
  var CHIPS = { rising_topics: true, new_topics: true, blind_spots: true };

  function docTitle(ref) {
    return ref.title || QEL.docPath.title(ref.rel_path);
  }

  // A document of the report as a row of the shell's lists: its title, its
  // folder (and `extra`); a click opens it.
  function docLink(ref, extra) {
    var path = ref.rel_path || "";
    var b = h("button", { type: "button", class: "home-row report-doc", title: path ? QEL.docs.display(path) : "" },
      QEL.icon("file"), h("span", { class: "home-row-title" }, docTitle(ref)));
    var sub = [path ? QEL.docs.folderDisplay(path) : "", extra].filter(Boolean).join(" · ");
    if (sub) b.appendChild(h("span", { class: "home-row-sub" }, sub));
    b.addEventListener("click", function () { if (ref.rel_path) QEL.docs.open(ref.rel_path); });
    return b;
  }

  // One section: a heading with its count and the entries, or one line.
  // `total` is how many there are when the list holds only the first of
  // them: the count is the total, and a line says how many are left out.
  function section(key, items, build, total) {
    var list = items || [];
    var all = Math.max(list.length, Number(total) || 0);
    var head = h("h2", { class: "report-heading" }, t("sections." + key));
    if (all) head.appendChild(h("span", { class: "report-count" }, String(all)));
    var body = !list.length ? h("p", { class: "report-empty" }, t("empty." + key))
      : h("div", { class: (CHIPS[key] ? "report-chips" : "home-rows report-list") + " report-list-" + key });
    list.forEach(function (item) { body.appendChild(build(item)); });
    var rest = list.length && all > list.length ? h("p", { class: "report-more" }, t("more." + key, { count: all - list.length })) : null;
    return h("section", { class: "report-section", dataset: { section: key } }, head, body, rest);
  }

  function chip(text, sub) {
    return h("span", { class: "report-chip" }, h("span", null, text), sub != null ? h("span", { class: "report-chip-sub" }, String(sub)) : null);
  }

  function figure(value, key) {
    return h("div", { class: "report-figure", dataset: { stat: key } },
      h("div", { class: "report-figure-value" }, String(value || 0)),
      h("div", { class: "report-figure-label" }, t("stats." + key)));
  }

  function renderReport(r) {
    var body = h("div", { class: "report-inner" });
    var when = Date.parse(r.generated_at || "");
    body.appendChild(h("div", { class: "report-meta" },
      h("h1", { class: "report-month" }, monthName(r.month)),
      isNaN(when) ? null : h("span", { class: "report-generated" }, t("generated", { when: new Date(when).toLocaleString(QEL.state.locale) }))));
    if (r.narrative) body.appendChild(h("p", { class: "report-narrative" }, r.narrative));
    var st = r.stats || {};
    body.appendChild(h("div", { class: "report-figures" },
      figure(st.new_docs, "new_docs"), figure(st.updated_docs, "updated_docs"), figure(st.new_topics, "new_topics"),
      figure(st.total_docs, "total_docs"), figure(st.total_topics, "total_topics")));

    body.appendChild(section("new_docs", r.new_docs, function (d) { return docLink(d); }, st.new_docs));
    var topics = h("div", { class: "report-columns" },
      section("rising_topics", r.rising_topics, function (x) { return chip(x.topic, x.count); }),
      section("new_topics", r.new_topics, function (x) { return chip(x); }, st.new_topics));
    body.appendChild(topics);
    body.appendChild(section("new_links", r.new_links, function (l) {
      return h("div", { class: "report-link" },
        h("span", { class: "report-link-end" }, l.a), h("span", { class: "report-link-kind" }, QEL.t("graph.kinds." + l.kind) || l.kind),
        h("span", { class: "report-link-end" }, l.b));
    }));
    body.appendChild(section("contradictions", r.contradictions, function (c) {
      return h("div", { class: "report-contradiction" },
        h("div", { class: "report-pair" }, docLink(c.doc_a), h("span", { class: "report-versus", "aria-hidden": "true" }, "↔"), docLink(c.doc_b)),
        c.detail ? h("p", { class: "report-detail" }, c.detail) : null);
    }));
    body.appendChild(section("neglected", r.neglected, function (d) { return docLink(d, t("idle", { count: d.idle_days || 0 })); }));
    body.appendChild(section("blind_spots", r.blind_spots, function (b) { return chip(b.topic, t("docs", { count: b.docs })); }));
    return body;
  }

  function elapsed() { return Math.max(0, Math.round((Date.now() - S.started) / 1000)); }

  function renderStatus() {
    var st = els.status;
    st.textContent = "";
    st.hidden = !S.loading && !S.error;
    if (S.loading) {
      st.className = "report-status busy";
      st.appendChild(h("div", { class: "report-bar", role: "progressbar", "aria-label": t("working") }, h("span")));
      st.appendChild(h("span", { class: "report-status-text" }, t(S.refreshing ? "refreshing" : "loading", { month: monthName(S.month) })));
      st.appendChild(h("span", { class: "report-status-time" }, t("seconds", { count: elapsed() })));
    } else if (S.error) {
      st.className = "report-status error";
      st.appendChild(h("span", { class: "report-status-text" }, S.error));
      var again = h("button", { type: "button", class: "btn small" }, t("retry"));
      again.addEventListener("click", function () { load(S.month, S.refreshing); });
      st.appendChild(again);
    }
  }

  function render() {
    if (!els.pane) return;
    els.refresh.disabled = S.loading;
    els.picker.disabled = S.loading;
    renderStatus();
    els.body.textContent = "";
    if (S.data && S.data.month === S.month) els.body.appendChild(renderReport(S.data));
  }

  function fillPicker() {
    var months = S.months.slice();
    if (S.month && months.indexOf(S.month) < 0) months.push(S.month);
    els.picker.textContent = "";
    months.forEach(function (m) {
      var label = monthName(m) + (m === S.current ? " · " + t("currentMonth") : "");
      els.picker.appendChild(h("option", { value: m }, label));
    });
    els.picker.value = S.month;
  }

  function loadMonths() {
    return QEL.api("GET", "/api/report/months").then(function (res) {
      if (!res.ok || !res.data) return;
      S.current = res.data.current || S.current;
      S.months = Array.isArray(res.data.months) ? res.data.months : [S.current];
      if (!S.month) S.month = S.current;
      fillPicker();
    });
  }

  function load(month, refresh) {
    var seq = ++S.seq;
    S.month = month;
    S.loading = true;
    S.refreshing = !!refresh;
    S.error = "";
    S.started = Date.now();
    clearInterval(S.timer);
    S.timer = setInterval(function () {
      var time = els.status && els.status.querySelector(".report-status-time");
      if (time) time.textContent = t("seconds", { count: elapsed() });
    }, 1000);
    render();
    var path = "/api/report/monthly?month=" + encodeURIComponent(month) + (refresh ? "&refresh=1" : "");
    return QEL.api("GET", path).then(function (res) {
      if (seq !== S.seq) return;
      clearInterval(S.timer);
      S.loading = false;
      if (res.ok && res.data) {
        S.data = res.data;
        S.refreshing = false;
      } else {
        S.error = t("failed", { detail: res.error || "" });
      }
      render();
      loadMonths();
      if (month === S.current) loadPreview();
    });
  }

  function mount() {
    if (els.pane) return true;
    if (!QEL.$("main")) return false;
    els.picker = h("select", { class: "field report-picker", "aria-label": t("month") });
    els.picker.addEventListener("change", function () { load(els.picker.value, false); });
    els.refresh = h("button", { type: "button", class: "btn small" }, QEL.icon("restore"), t("refresh"));
    els.refresh.addEventListener("click", function () { if (S.month) load(S.month, true); });
    var close = h("button", { type: "button", class: "icon-btn", title: t("close"), "aria-label": t("close") }, QEL.icon("close"));
    close.addEventListener("click", function () { QEL.main.home(); });
    var bar = h("div", { class: "report-toolbar" },
      h("span", { class: "report-title" }, QEL.icon("report"), h("span", null, t("title"))),
      els.picker, els.refresh, h("span", { class: "report-spacer" }), close);
    els.status = h("div", { class: "report-status", role: "status", "aria-live": "polite", hidden: true });
    els.body = h("div", { class: "report-body" });
    els.pane = h("section", { id: "reportView", class: "report-view", hidden: true }, bar,
      h("div", { class: "report-scroll" }, els.status, els.body));
    QEL.main.add(els.pane);
    return true;
  }

  // Opens the report of `month` (the current month when none is given).
  function show(month) {
    if (!QEL.state.vault || !mount()) return false;
    QEL.main.show(els.pane);
    var ready = S.current ? Promise.resolve() : loadMonths();
    ready.then(function () {
      var want = month || S.current;
      if (!want) return;
      if (want !== S.month || !S.data || S.data.month !== want) {
        if (!S.loading || want !== S.month) load(want, false);
      } else {
        render();
      }
      fillPicker();
    });
    return true;
  }

  // ---- The home card -------------------------------------------------------------------

  function loadPreview() {
    if (!QEL.state.vault) return;
    return QEL.api("GET", "/api/report/preview").then(function (res) {
      if (!res.ok || !res.data) return;
      S.preview = res.data;
      QEL.home.render();
    });
  }

  function homeSection() {
    var p = S.preview;
    if (!p) return null;
    var st = p.stats || {};
    var card = h("button", { type: "button", class: "home-card report-card", dataset: { month: p.month } });
    var top = h("div", { class: "home-card-top" }, QEL.icon("report"), h("span", null, monthName(p.month)));
    var combo = QEL.keymap.combo("open-report");
    if (combo) top.appendChild(h("span", { class: "kbd" }, combo));
    card.appendChild(top);
    card.appendChild(h("div", { class: "report-card-figures" },
      t("card.figures", { docs: st.new_docs || 0, updated: st.updated_docs || 0, topics: st.new_topics || 0 })));
    if (p.narrative) card.appendChild(h("p", { class: "report-card-narrative" }, p.narrative));
    if (p.top_topics && p.top_topics.length) {
      var chips = h("div", { class: "report-card-topics" });
      p.top_topics.forEach(function (x) { chips.appendChild(chip(x)); });
      card.appendChild(chips);
    }
    card.appendChild(h("div", { class: "report-card-sub" }, p.generated ? t("card.open") : t("card.make")));
    card.addEventListener("click", function () { show(p.month); });
    return h("div", { class: "home-report" }, h("h2", { class: "home-heading" }, t("card.heading")), card);
  }

  QEL.home.addSection(homeSection);
  QEL.keymap.handle("open-report", function () {
    if (QEL.dialog.anyOpen()) return false;
    return show();
  });
  QEL.home.hold(Promise.resolve(QEL.vault.ready).then(loadPreview));
  QEL.on("main", function (id) { if (id === "home") loadPreview(); });

  QEL.report = {
    state: S,
    show: show,
    refresh: function () { return S.month ? load(S.month, true) : null; },
  };
})();
