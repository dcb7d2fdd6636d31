"use strict";
// The trash dialog: what the trash holds, by kind; restore or purge one
// entry, or empty it all.
(function () {
  var t = function (k, v) { return QEL.t(k, v); };
  var h = QEL.h;
  // List of the reply, restore type, untitled text, section title.
  var SECTIONS = [
    ["docs", "doc", "trash.untitledDoc", "trash.docs"],
    ["whiteboards", "whiteboard", "trash.untitledWhiteboard", "trash.whiteboards"],
    ["mindmaps", "mindmap", "trash.untitledMindmap", "trash.mindmaps"],
    ["sheets", "sheet", "trash.untitledSheet", "trash.sheets"],
    ["conversations", "chat", "trash.untitledChat", "trash.conversations"],
  ];
  var dlg = null;

  QEL.timeAgo = QEL.timeAgo || function (ms) {
    var s = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (s < 60) return t("history.justNow");
    if (s < 3600) return t("history.minutesAgo", { n: Math.floor(s / 60) });
    if (s < 86400) return t("history.hoursAgo", { n: Math.floor(s / 3600) });
    if (s < 86400 * 30) return t("history.daysAgo", { n: Math.floor(s / 86400) });
    var d = new Date(ms);
    var p = function (n) { return (n < 10 ? "0" : "") + n; };
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours()) + ":" + p(d.getMinutes());
  };

  function build() {
    dlg = h("dialog", { id: "dlgTrash", class: "dialog trash-dialog", "aria-labelledby": "trashTitle" },
      h("div", { class: "dialog-head" },
        h("h3", { class: "dialog-title", id: "trashTitle" }),
        h("button", { type: "button", class: "icon-btn", id: "trashClose", onclick: function () { QEL.dialog.close(dlg); } }, QEL.icon("close"))),
      h("div", { class: "dialog-body trash-body" },
        h("div", { class: "trash-status", id: "trashStatus", role: "status" }),
        h("div", { id: "trashSections" })),
      h("div", { class: "dialog-actions" },
        h("button", { type: "button", class: "danger", id: "trashEmpty", onclick: emptyAll }),
        h("button", { type: "button", id: "trashDone", onclick: function () { QEL.dialog.close(dlg); } })));
    document.body.appendChild(dlg);
  }

  function texts() {
    QEL.$("trashTitle").textContent = t("trash.title");
    QEL.$("trashClose").title = t("common.close");
    QEL.$("trashEmpty").textContent = t("trash.empty");
    QEL.$("trashDone").textContent = t("common.close");
  }

  function entryRow(sec, item) {
    var title = item.title || t(sec[2]);
    var ts = Date.parse(item.deleted_at);
    return h("li", { class: "trash-entry", dataset: { id: String(item.id), type: sec[1] } },
      h("div", { class: "trash-entry-main" },
        h("div", { class: "trash-entry-title", title: title }, title),
        h("div", { class: "trash-entry-meta" },
          sec[1] === "doc" ? h("span", { class: "trash-entry-path", title: QEL.docPath.display(item.rel_path) }, QEL.docPath.display(item.rel_path)) : null,
          h("span", { class: "trash-entry-time" }, isNaN(ts) ? "" : t("trash.deletedAgo", { when: QEL.timeAgo(ts) })))),
      h("div", { class: "trash-entry-actions" },
        h("button", { type: "button", class: "trash-restore", onclick: function () { restore(sec[1], item); } }, t("trash.restore")),
        h("button", { type: "button", class: "trash-purge danger", onclick: function () { purge(sec[1], item, title); } }, t("trash.purge"))));
  }

  function load() {
    var status = QEL.$("trashStatus");
    var box = QEL.$("trashSections");
    var empty = QEL.$("trashEmpty");
    status.textContent = t("trash.loading");
    status.hidden = false;
    empty.disabled = true;
    return QEL.api("GET", "/api/trash").then(function (r) {
      box.textContent = "";
      if (!r.ok) {
        status.textContent = t("trash.loadFailed");
        return;
      }
      var total = 0;
      SECTIONS.forEach(function (sec) {
        var list = r.data[sec[0]] || [];
        total += list.length;
        var ul = h("ul", { class: "trash-list" });
        list.forEach(function (item) { ul.appendChild(entryRow(sec, item)); });
        var section = h("section", { class: "trash-section", dataset: { kind: sec[0] } },
          h("h4", { class: "trash-section-title" }, t(sec[3]), h("span", { class: "trash-count" }, String(list.length))), ul);
        section.hidden = list.length === 0;
        box.appendChild(section);
      });
      status.textContent = total ? "" : t("trash.isEmpty");
      status.hidden = total > 0;
      empty.disabled = total === 0;
    });
  }

  function restore(type, item) {
    QEL.api("POST", "/api/trash/restore", { type: type, id: item.id }).then(function (r) {
      if (!r.ok) {
        QEL.toast(t("trash.restoreFailed") + r.error, { kind: "error" });
        return;
      }
      QEL.toast(r.data.message || t("trash.restored"));
      load();
      QEL.emit("trash-restored", { type: type, path: r.data.path || "" });
    });
  }

  function purge(type, item, title) {
    QEL.confirm({ title: t("trash.purge"), message: t("trash.purgeConfirm", { name: title }), ok: t("trash.purge"), danger: true }).then(function (yes) {
      if (!yes) return;
      QEL.api("POST", "/api/trash/purge", { type: type, id: item.id }).then(function (r) {
        if (!r.ok) QEL.toast(r.error, { kind: "error" });
        load();
      });
    });
  }

  function emptyAll() {
    QEL.confirm({ title: t("trash.empty"), message: t("trash.emptyConfirm"), ok: t("trash.empty"), danger: true }).then(function (yes) {
      if (!yes) return;
      QEL.api("POST", "/api/trash/purge", { all: true }).then(function (r) {
        if (!r.ok) QEL.toast(r.error, { kind: "error" });
        load();
      });
    });
  }

  QEL.trash = {
    open: function () {
      if (!dlg) build();
      texts();
      QEL.dialog.open(dlg, { focus: QEL.$("trashDone") });
      load();
      return true;
    },
    reload: load,
  };

  QEL.keymap.handle("open-trash", function () {
    if (dlg && dlg.open) return true;
    if (QEL.dialog.anyOpen()) return false;
    return QEL.trash.open();
  });
  var btn = QEL.$("btnTrash");
  if (btn) btn.addEventListener("click", function () { QEL.trash.open(); });
})();
