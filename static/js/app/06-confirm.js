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
  // document, a folder, a library item), the server's own: not empty, no
  // "/" or "\\", no leading ".", none of < > : " | ? *, no control
  // character; and for the file the entry gets (options.file, else the
  // name with options.ext, the extension it gets) no trailing dot or
  // space, no device name Windows reserves (CON, PRN, AUX, NUL, COM1-9,
  // LPT1-9, with any extension) and at most 255 bytes. A view whose own
  // text covers the separator, dot and character checks passes it as
  // options.bad. The error text, or "".
  var CONTROL = /[\u0000-\u001f\u007f]/;
  var DEVICE = /^(con|prn|aux|nul|com[1-9\u00b9\u00b2\u00b3]|lpt[1-9\u00b9\u00b2\u00b3]) *$/i;
  var NAME_MAX = 255;
  QEL.nameError = function (name, options) {
    options = options || {};
    if (!name) return QEL.t("common.nameRequired");
    if (/[\/\\]/.test(name)) return options.bad || QEL.t("names.separator");
    if (name.charAt(0) === ".") return options.bad || QEL.t("names.dot");
    if (/[<>:"|?*]/.test(name)) return options.bad || QEL.t("names.chars");
    if (CONTROL.test(name)) return QEL.t("names.control");
    var file = options.file || name + (options.ext || "");
    if (/[. ]$/.test(file)) return QEL.t("names.trailing");
    if (DEVICE.test(file.split(".")[0])) return QEL.t("names.device", { name: name.split(".")[0] });
    if (new TextEncoder().encode(file).length > NAME_MAX) return QEL.t("names.tooLong", { max: NAME_MAX });
    return "";
  };

  // Names a system that ignores letter case takes for one, folded as the
  // server compares them.
  function fold(name) { return String(name).toLowerCase().replace(/\u03c2/g, "\u03c3"); }
  // The refusal of the entry name `name` in a folder whose entries are
  // named `siblings` when one of them differs from it only in letter case
  // (synced to such a system, one would replace the other); `self`, the
  // entry a rename renames, does not count. "" when none does.
  QEL.caseTwinError = function (name, siblings, self) {
    var folded = fold(name);
    var twin = (siblings || []).filter(function (s) { return s !== name && s !== self && fold(s) === folded; })[0];
    return twin == null ? "" : QEL.t("names.caseTwin", { name: twin });
  };
  QEL.foldName = fold;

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
