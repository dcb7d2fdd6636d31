"use strict";
// The document editor's side panel: the AI tags and the manual ones (added
// and removed here), the backlinks, the related documents and the sections
// other panels add; and the favourite button of the pane's bar.
//
//   QEL.docInfo.addInfoSection(function (path, doc) { return {title, body} or null; })
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  var h = QEL.h;
  // The editor pane's state and elements.
  var P = null, els = null;

  // Sections other panels add: make(path, doc) -> {title, body} or null.
  var infoSections = [];

  function section(title, body) {
    return h("section", { class: "doc-info-section" }, h("h3", { class: "doc-info-title" }, title), body);
  }

  function docRow(d) {
    var title = typeof d.title === "string" && d.title ? d.title : QEL.docs.fileTitle(d.rel_path);
    var b = h("button", { type: "button", class: "side-item doc-info-link", title: QEL.docs.display(d.rel_path) },
      QEL.icon("file"),
      h("span", { class: "side-item-text" },
        h("span", { class: "side-item-title" }, title),
        h("span", { class: "side-item-sub" }, QEL.docs.folderDisplay(d.rel_path))));
    b.addEventListener("click", function () { QEL.docs.open(d.rel_path); });
    return b;
  }

  function renderInfo() {
    var box = els.info;
    box.textContent = "";
    if (!P.doc) return;
    var ai = P.tags.ai, mine = P.tags.manual;
    var tags = h("div", { class: "tag-list" });
    ai.forEach(function (tag) { tags.appendChild(h("span", { class: "tag ai" }, tag)); });
    if (!ai.length) tags.appendChild(h("span", { class: "doc-info-none" }, t("noAITags")));
    box.appendChild(section(t("aiTags"), tags));

    var manual = h("div", { class: "tag-list" });
    mine.forEach(function (tag) {
      var x = h("button", { type: "button", class: "tag-x", title: t("removeTag"), "aria-label": t("removeTag") }, "×");
      x.addEventListener("click", function () { setTags(mine.filter(function (v) { return v !== tag; })); });
      manual.appendChild(h("span", { class: "tag" }, tag, x));
    });
    var input = h("input", { type: "text", class: "tag-input", placeholder: t("addTag"), "aria-label": t("addTag") });
    input.addEventListener("keydown", function (e) {
      if (e.key !== "Enter" || e.isComposing) return;
      e.preventDefault();
      // What is typed reads as the stored tags will: "a, b" is two tags. A
      // tag the document has in another case is not added again.
      var seen = mine.map(function (v) { return v.toLowerCase(); });
      var add = QEL.splitTags(input.value).map(function (v) { return v.replace(/^#/, "").trim(); }).filter(function (v) {
        var low = v.toLowerCase();
        if (!v || seen.indexOf(low) >= 0) return false;
        seen.push(low);
        return true;
      });
      if (!add.length) { input.value = ""; return; }
      setTags(mine.concat(add));
    });
    manual.appendChild(input);
    box.appendChild(section(t("manualTags"), manual));

    if (P.backlinks && P.backlinks.length) {
      var bl = h("div", { class: "side-list" });
      P.backlinks.forEach(function (x) { bl.appendChild(docRow(x)); });
      box.appendChild(section(t("backlinks"), bl));
    }
    if (P.related && P.related.length) {
      var rl = h("div", { class: "side-list" });
      P.related.forEach(function (x) { rl.appendChild(docRow(x)); });
      box.appendChild(section(t("related"), rl));
    }
    infoSections.forEach(function (make) {
      var extra = make(P.path, P.doc);
      if (extra) box.appendChild(section(extra.title, extra.body));
    });
  }

  function setTags(tags) {
    var path = P.path;
    QEL.api("POST", "/api/doc/tags", { path: path, tags: tags }).then(function (r) {
      if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
      if (P.path !== path || !P.doc) return;
      P.tags.manual = tags;
      renderInfo();
      var input = els.info.querySelector(".tag-input");
      if (input) input.focus();
    });
  }

  // The documents of a list reply ({docs: [...]}, or null when none): the
  // entries that name a document; nothing shows for a reply without any.
  function docList(r) {
    var list = r.ok && Array.isArray(r.data.docs) ? r.data.docs : null;
    return list && list.filter(function (d) { return d && typeof d.rel_path === "string" && d.rel_path; });
  }

  function loadSide(path, seq) {
    var q = new URLSearchParams({ path: path }).toString();
    P.backlinks = null;
    P.related = null;
    QEL.api("GET", "/api/doc/backlinks?" + q).then(function (r) {
      if (seq !== P.seq) return;
      P.backlinks = docList(r);
      renderInfo();
    });
    QEL.api("GET", "/api/doc/related?" + q + "&limit=5").then(function (r) {
      if (seq !== P.seq) return;
      P.related = docList(r);
      renderInfo();
    });
    QEL.api("GET", "/api/favorite?" + q).then(function (r) {
      if (seq !== P.seq) return;
      setFavorite(!!(r.ok && r.data.favorited));
    });
  }

  function setFavorite(on) {
    els.fav.setAttribute("aria-pressed", String(on));
    els.fav.title = on ? t("unfavorite") : t("favorite");
    els.fav.classList.toggle("on", on);
  }

  function toggleFavorite() {
    var on = els.fav.getAttribute("aria-pressed") === "true";
    var path = P.path;
    var req = on ? QEL.api("DELETE", "/api/favorite?" + new URLSearchParams({ path: path }))
      : QEL.api("POST", "/api/favorite", { path: path });
    req.then(function (r) {
      if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
      if (P.path === path) setFavorite(!on);
      QEL.emit("favorites-changed");
    });
  }

  QEL.docInfo = {
    bind: function (state, elements) { P = state; els = elements; },
    renderInfo: renderInfo,
    loadSide: loadSide,
    toggleFavorite: toggleFavorite,
    addInfoSection: function (make) { infoSections.push(make); },
  };
})();
