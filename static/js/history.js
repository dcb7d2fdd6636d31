"use strict";
// The history dialog of one document, whiteboard, mind map or sheet: the
// current content and the stored versions, a preview of any of them, and
// naming, restoring and deleting versions. The editors open it with
// QEL.history.open(kind, path) and may register:
//   QEL.history.previewers[kind](box, data)  mount `data` read-only in box
// The editor holding the item saves on "item-flush" before a version is
// named, and reads its file again on "item-reload" after a restore.
(function () {
  var t = function (k, v) { return QEL.t(k, v); };
  var h = QEL.h;
  var dlg = null;
  var item = null;      // {kind, path}
  var selected = null;  // "current" or a version id
  var seq = 0;          // preview requests; a late reply is dropped

  // Bytes below 1024 in B, below 1024 KB in KB with one decimal, else MB
  // with two.
  function formatSize(n) {
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
    return (n / (1024 * 1024)).toFixed(2) + " MB";
  }

  function build() {
    dlg = h("dialog", { id: "dlgHistory", class: "dialog history-dialog", "aria-labelledby": "historyTitle" },
      h("div", { class: "dialog-head" },
        h("h3", { class: "dialog-title", id: "historyTitle" }),
        h("span", { class: "history-item", id: "historyItem" }),
        h("button", { type: "button", class: "icon-btn", id: "historyClose", onclick: function () { QEL.dialog.close(dlg); } }, QEL.icon("close"))),
      h("div", { class: "history-body" },
        h("div", { class: "history-side" },
          h("ul", { class: "history-list", id: "historyList", role: "listbox" }),
          h("div", { class: "history-status", id: "historyStatus", role: "status" })),
        h("div", { class: "history-preview", id: "historyPreview" })),
      h("div", { class: "dialog-actions" },
        h("button", { type: "button", id: "historySave", onclick: saveNamed }),
        h("button", { type: "button", class: "primary", id: "historyRestore", disabled: true, onclick: restore })));
    document.body.appendChild(dlg);
  }

  function texts() {
    QEL.$("historyTitle").textContent = t("history.title");
    QEL.$("historyClose").title = t("common.close");
    QEL.$("historySave").textContent = t("history.saveVersion");
    QEL.$("historyRestore").textContent = t("history.restore");
  }

  function q(extra) {
    var p = new URLSearchParams({ kind: item.kind, path: item.path });
    Object.keys(extra || {}).forEach(function (k) { p.set(k, extra[k]); });
    return p.toString();
  }

  function row(id, title, meta, badge, del) {
    var li = h("li", { class: "history-entry", role: "option", tabindex: "0", dataset: { id: id },
      onclick: function () { select(id); },
      onkeydown: function (e) { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); select(id); } } },
      h("div", { class: "history-entry-main" },
        h("div", { class: "history-entry-title" }, title, badge ? h("span", { class: "history-badge", title: badge }, badge) : null),
        h("div", { class: "history-entry-meta" }, meta)),
      del);
    li.setAttribute("aria-selected", String(selected === id));
    return li;
  }

  function load() {
    var list = QEL.$("historyList");
    var status = QEL.$("historyStatus");
    status.textContent = t("trash.loading");
    return QEL.api("GET", "/api/versions?" + q()).then(function (r) {
      list.textContent = "";
      if (!r.ok) {
        status.textContent = r.error || t("trash.loadFailed");
        return;
      }
      var cur = r.data.current;
      list.appendChild(row("current", t("history.current"),
        cur ? formatSize(cur.size) + " · " + QEL.timeAgo(cur.mtime) : t("history.noFile")));
      var versions = r.data.versions || [];
      versions.forEach(function (v) {
        var del = h("button", { type: "button", class: "icon-btn history-delete", title: t("history.delete"),
          onclick: function (e) { e.stopPropagation(); purge(v.id); } }, QEL.icon("trash"));
        list.appendChild(row(v.id, QEL.timeAgo(v.ts), formatSize(v.size),
          v.named ? (v.label || t("history.named")) : "", del));
      });
      status.textContent = versions.length ? "" : t("history.none");
      return versions;
    });
  }

  function mark() {
    QEL.$("historyList").querySelectorAll(".history-entry").forEach(function (li) {
      li.setAttribute("aria-selected", String(li.dataset.id === selected));
    });
    QEL.$("historyRestore").disabled = !selected || selected === "current";
  }

  function showPreview(box, kind, text, isJSON) {
    box.textContent = "";
    if (kind === "doc") {
      var html = QEL.markdown ? QEL.markdown(text) : null;
      if (html != null) box.appendChild(h("div", { class: "history-doc markdown-body" })).innerHTML = QEL.sanitize(html);
      else box.appendChild(h("pre", { class: "history-text" }, text));
      return;
    }
    var data = text;
    if (!isJSON) {
      try { data = JSON.parse(text); } catch (e) { data = undefined; }
    }
    if (!data || typeof data !== "object") {
      box.appendChild(h("div", { class: "history-empty" }, t("history.parseFailed")));
      return;
    }
    if (kind === "mindmap" && !data.layout) data.layout = "logicalStructure";
    var mount = QEL.history.previewers[kind];
    if (mount) mount(box, data);
    else box.appendChild(h("pre", { class: "history-text" }, JSON.stringify(data, null, 2)));
  }

  function select(id) {
    selected = id;
    mark();
    var my = ++seq;
    var box = QEL.$("historyPreview");
    box.textContent = t("trash.loading");
    var req;
    if (id === "current") {
      req = item.kind === "doc"
        ? QEL.api("GET", "/api/doc?" + new URLSearchParams({ path: item.path })).then(function (r) { return [r, r.data.content, false]; })
        : QEL.api("GET", "/api/" + item.kind + "?" + new URLSearchParams({ name: item.path })).then(function (r) { return [r, r.data.data, true]; });
    } else {
      req = QEL.api("GET", "/api/version?" + q({ id: id })).then(function (r) { return [r, r.data.content, false]; });
    }
    req.then(function (res) {
      if (my !== seq) return;
      if (!res[0].ok) {
        box.textContent = "";
        box.appendChild(h("div", { class: "history-empty" }, res[0].error));
        return;
      }
      showPreview(box, item.kind, res[1] == null ? "" : res[1], res[2]);
    });
  }

  function clearPreview() {
    seq++;
    selected = null;
    QEL.$("historyPreview").textContent = "";
    QEL.$("historyPreview").appendChild(h("div", { class: "history-empty" }, t("history.pick")));
    mark();
  }

  function flush() {
    return Promise.all(QEL.emit("item-flush", { kind: item.kind, path: item.path }));
  }

  function saveNamed() {
    QEL.promptName({ title: t("history.saveVersion"), placeholder: t("history.labelPrompt"), validate: function () { return ""; } }).then(function (label) {
      if (label == null) return;
      flush().then(function () {
        return QEL.api("POST", "/api/version/save", { kind: item.kind, path: item.path, label: label.trim() });
      }).then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
        QEL.toast(t("history.saved"));
        load();
      });
    });
  }

  function restore() {
    var id = selected;
    if (!id || id === "current") return;
    QEL.confirm({ title: t("history.restore"), message: t("history.restoreConfirm"), ok: t("history.restore") }).then(function (yes) {
      if (!yes) return;
      QEL.api("POST", "/api/version/restore", { kind: item.kind, path: item.path, id: id }).then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
        QEL.toast(t("history.restored"));
        QEL.emit("item-reload", { kind: item.kind, path: item.path });
        load();
      });
    });
  }

  function purge(id) {
    QEL.confirm({ title: t("history.delete"), message: t("history.deleteConfirm"), ok: t("history.delete"), danger: true }).then(function (yes) {
      if (!yes) return;
      QEL.api("POST", "/api/version/purge", { kind: item.kind, path: item.path, id: id }).then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
        if (selected === id) clearPreview();
        load();
      });
    });
  }

  QEL.history = {
    previewers: {},
    formatSize: formatSize,
    // kind: "doc", "whiteboard", "mindmap" or "sheet"; path: the
    // document's vault-relative path or the item's library name; options:
    // {select: the id of a version to show at once}.
    open: function (kind, path, options) {
      if (!dlg) build();
      item = { kind: kind, path: path };
      texts();
      QEL.$("historyItem").textContent = kind === "doc" ? QEL.docPath.display(path) : path;
      QEL.dialog.open(dlg, { focus: QEL.$("historyClose") });
      clearPreview();
      var pick = options && options.select;
      return load().then(function (versions) {
        if (!pick || !(versions || []).some(function (v) { return v.id === pick; })) return;
        select(pick);
        var li = QEL.$("historyList").querySelector('.history-entry[data-id="' + CSS.escape(pick) + '"]');
        if (li) { li.scrollIntoView({ block: "nearest" }); li.focus(); }
      });
    },
    reload: function () { return item ? load() : Promise.resolve(); },
  };
})();
