"use strict";
// Distilling the open conversation into a note: a dialog with the card
// framework's folder picker over personal/post, POST /api/chat/distill (a
// model call of up to two minutes) with a progress line, and the new note
// opened on success. A missing AI configuration leads to the AI settings.
// The dialog may be closed while the note is being written; the note still
// opens when it is ready.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("chat.distill." + key, vars); };
  var h = QEL.h;
  var ROOT = "personal/post";
  var els = null;
  var job = null;      // {id} while a request runs
  var lastFolder = ROOT;
  var picker = null;

  function build() {
    els = {};
    els.title = h("h3", { class: "dialog-title", id: "distillTitle" });
    els.hint = h("p", { class: "distill-hint" });
    els.pickerHost = h("div", { class: "distill-picker" });
    els.status = h("div", { class: "distill-status", role: "status", hidden: true },
      h("span", { class: "chat-dots", "aria-hidden": "true" }), h("span", null, t("working")));
    els.error = h("div", { class: "dialog-error", role: "alert" });
    els.settings = h("button", { type: "button", class: "distill-settings", hidden: true }, t("openSettings"));
    els.cancel = h("button", { type: "button" });
    els.ok = h("button", { type: "submit", class: "primary" });
    var form = h("form", { method: "dialog" },
      h("div", { class: "dialog-head" }, els.title),
      h("div", { class: "dialog-body" }, els.hint, els.pickerHost, els.status, els.error),
      h("div", { class: "dialog-actions" }, els.settings, els.cancel, els.ok));
    els.dlg = h("dialog", { id: "dlgDistill", class: "dialog distill-dialog", "aria-labelledby": "distillTitle" }, form);
    document.body.appendChild(els.dlg);
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      start();
    });
    els.cancel.addEventListener("click", function () { QEL.dialog.close(els.dlg, ""); });
    els.settings.addEventListener("click", function () {
      QEL.dialog.close(els.dlg, "");
      QEL.settings.open("ai");
    });
  }

  function loadFolders() {
    return QEL.api("GET", "/api/dir").then(function (r) {
      if (!r.ok) throw new Error(r.error);
      return r.data.tree || [];
    });
  }

  function setBusy(on) {
    els.status.hidden = !on;
    els.ok.disabled = on;
    els.dlg.classList.toggle("busy", on);
    els.cancel.textContent = on ? t("hide") : QEL.t("common.cancel");
  }

  function showError(data) {
    var config = data && data.code === "ai_config_required";
    els.error.textContent = config ? t("configText") : (data && data.error) || t("failed");
    els.settings.hidden = !config;
  }

  // Opens the dialog for conversation `id` (titled `title`).
  function open(id, title) {
    id = Number(id) || 0;
    if (!id) return;
    if (!els) build();
    els.title.textContent = t("title");
    els.hint.textContent = title ? t("hint", { title: title }) : t("hintUntitled");
    els.ok.textContent = t("ok");
    els.error.textContent = "";
    els.settings.hidden = true;
    els.dlg.dataset.id = String(id);
    if (!job || job.id !== id) {
      els.pickerHost.textContent = "";
      picker = QEL.chatCards.folderPicker({ load: loadFolders, root: ROOT, rootLabel: t("root"), selected: lastFolder, label: t("folder") });
      els.pickerHost.appendChild(picker.el);
    }
    setBusy(!!job && job.id === id);
    QEL.dialog.open(els.dlg, { focus: els.ok });
  }

  function start() {
    var id = Number(els.dlg.dataset.id) || 0;
    if (!id || job) return;
    var dir = picker ? picker.value() : ROOT;
    lastFolder = dir;
    job = { id: id };
    els.error.textContent = "";
    els.settings.hidden = true;
    setBusy(true);
    QEL.api("POST", "/api/chat/distill", { conversation_id: id, dir: dir }).then(function (r) {
      job = null;
      var shown = els.dlg.open && Number(els.dlg.dataset.id) === id;
      if (shown) setBusy(false);
      if (!r.ok) {
        var failure = { error: r.error, code: r.data.code };
        if (shown) showError(failure);
        else QEL.toast(failure.code === "ai_config_required" ? t("configText") : failure.error, { kind: "error" });
        return;
      }
      if (shown) QEL.dialog.close(els.dlg, "ok");
      QEL.toast(t("saved", { title: r.data.title }));
      var opened = QEL.docs.open(r.data.rel_path);
      return Promise.resolve(QEL.docs.loadTree()).then(function () { return opened; });
    });
  }

  QEL.chatDistill = {
    open: open,
    busy: function () { return !!job; },
  };
})();
