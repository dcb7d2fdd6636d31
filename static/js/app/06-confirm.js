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

  // The rule for a name a person gives a new or renamed entry (a
  // document, a folder, a library item): not empty, no "/" or "\\", no
  // leading ".", none of < > : " | ? *, no control character, and at most
  // 255 bytes with the extension the file gets (options.ext). A view whose
  // own text covers the separator, dot and character checks passes it as
  // options.bad. The error text, or "".
  var CONTROL = /[\u0000-\u001f\u007f]/;
  var NAME_MAX = 255;
  QEL.nameError = function (name, options) {
    options = options || {};
    if (!name) return QEL.t("common.nameRequired");
    if (/[\/\\]/.test(name)) return options.bad || QEL.t("names.separator");
    if (name.charAt(0) === ".") return options.bad || QEL.t("names.dot");
    if (/[<>:"|?*]/.test(name)) return options.bad || QEL.t("names.chars");
    if (CONTROL.test(name)) return QEL.t("names.control");
    if (new TextEncoder().encode(name + (options.ext || "")).length > NAME_MAX) return QEL.t("names.tooLong", { max: NAME_MAX });
    return "";
  };

  // QEL.promptName({title, path, value, placeholder, ok, validate(name) ->
  // error text or "", submit(name) -> Promise of an error text or "",
  // dialog}) -> Promise<string|null>; the name is trimmed. The name is
  // checked as it is typed and again on confirm; a refused name keeps the
  // dialog open with the reason. With `submit` the dialog stays open while
  // the name is used (a request), and shows what that refused. A view with
  // a name dialog of its own passes it as `dialog` (the same parts: title,
  // path, field, error, cancel and submit buttons).
  QEL.promptName = function (options) {
    var dlg = options.dialog || QEL.$("dlgName");
    var part = function (sel) { return dlg.querySelector(sel); };
    var input = part("input");
    var error = part(".dialog-error");
    var path = part(".dialog-path");
    var ok = part(".dialog-actions button[type=submit]");
    part(".dialog-title").textContent = options.title || "";
    path.textContent = options.path || "";
    path.hidden = !options.path;
    ok.textContent = options.ok || QEL.t("common.ok");
    var cancel = part(".dialog-actions button[type=button]");
    cancel.textContent = QEL.t("common.cancel");
    input.value = options.value || "";
    input.placeholder = options.placeholder || "";
    var check = function (name) {
      return options.validate ? options.validate(name) : name ? "" : QEL.t("common.nameRequired");
    };
    var show = function (msg) {
      error.textContent = msg;
      input.classList.toggle("invalid", !!msg);
      input.setAttribute("aria-invalid", String(!!msg));
    };
    show("");
    var form = dlg.querySelector("form");
    return new Promise(function (resolve) {
      var result = null;
      var busy = false;
      form.onsubmit = function (e) {
        var name = input.value.trim();
        var msg = check(name);
        if (msg || busy) {
          e.preventDefault();
          if (msg) { show(msg); input.focus(); }
          return;
        }
        if (!options.submit) { result = name; return; }
        e.preventDefault();
        busy = true;
        ok.disabled = true;
        Promise.resolve(options.submit(name)).then(function (refused) {
          busy = false;
          ok.disabled = false;
          if (refused) { show(refused); input.focus(); return; }
          result = name;
          QEL.dialog.close(dlg, "ok");
        });
      };
      // While typing the name is checked as it stands (an empty field
      // only on confirm).
      input.oninput = function () {
        var name = input.value.trim();
        show(name ? check(name) : "");
      };
      cancel.onclick = function () { QEL.dialog.close(dlg, ""); };
      QEL.dialog.open(dlg, { focus: input, onClose: function () { resolve(result); } });
      input.select();
    });
  };
})();
