"use strict";
// The confirmation dialog and the name dialog, shared by every view.
(function () {
  // QEL.confirm({title, message, ok, danger}) -> Promise<boolean>
  QEL.confirm = function (options) {
    var dlg = QEL.$("dlgConfirm");
    if (!dlg) return Promise.resolve(window.confirm(options.message || options.title || ""));
    QEL.$("confirmTitle").textContent = options.title || QEL.t("common.confirm");
    QEL.$("confirmMessage").textContent = options.message || "";
    var ok = QEL.$("confirmOk");
    ok.textContent = options.ok || QEL.t("common.ok");
    ok.classList.toggle("danger", !!options.danger);
    QEL.$("confirmCancel").textContent = QEL.t("common.cancel");
    return new Promise(function (resolve) {
      QEL.$("confirmCancel").onclick = function () { QEL.dialog.close(dlg, "cancel"); };
      QEL.dialog.open(dlg, { focus: ok, onClose: function (v) { resolve(v === "ok"); } });
      ok.value = "ok";
    });
  };

  // QEL.promptName({title, path, value, placeholder, validate(name) -> error
  // text or "", dialog}) -> Promise<string|null>; the name is trimmed. A
  // view with a name dialog of its own passes it as `dialog` (the same
  // parts: title, path, field, error, cancel and submit buttons).
  QEL.promptName = function (options) {
    var dlg = options.dialog || QEL.$("dlgName");
    var part = function (sel) { return dlg.querySelector(sel); };
    var input = part("input");
    var error = part(".dialog-error");
    var path = part(".dialog-path");
    part(".dialog-title").textContent = options.title || "";
    path.textContent = options.path || "";
    path.hidden = !options.path;
    part(".dialog-actions button[type=submit]").textContent = options.ok || QEL.t("common.ok");
    var cancel = part(".dialog-actions button[type=button]");
    cancel.textContent = QEL.t("common.cancel");
    input.value = options.value || "";
    input.placeholder = options.placeholder || "";
    error.textContent = "";
    input.classList.remove("invalid");
    var form = dlg.querySelector("form");
    return new Promise(function (resolve) {
      var result = null;
      form.onsubmit = function (e) {
        var name = input.value.trim();
        var msg = options.validate ? options.validate(name) : name ? "" : QEL.t("common.nameRequired");
        if (msg) {
          e.preventDefault();
          error.textContent = msg;
          input.classList.add("invalid");
          input.focus();
          return;
        }
        result = name;
      };
      input.oninput = function () { error.textContent = ""; input.classList.remove("invalid"); };
      cancel.onclick = function () { QEL.dialog.close(dlg, ""); };
      QEL.dialog.open(dlg, { focus: input, onClose: function () { resolve(result); } });
      input.select();
    });
  };
})();
