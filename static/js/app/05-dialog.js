"use strict";
// Modal dialogs on <dialog>: focus lands in the first field and returns
// where it was on close; Escape closes unless the dialog is forced open.
(function () {
  var stack = [];

  function firstFocusable(dlg) {
    return dlg.querySelector("[autofocus]") ||
      dlg.querySelector("input:not([type=hidden]):not([disabled]), select, textarea") ||
      dlg.querySelector(".dialog-actions button[type=submit], button:not([disabled])");
  }

  QEL.dialog = {
    // options: forced (cannot be closed by the user), onClose(returnValue).
    open: function (dlg, options) {
      options = options || {};
      if (dlg.open) {
        dlg.dataset.forced = options.forced ? "1" : "";
        return;
      }
      var entry = { dlg: dlg, back: document.activeElement, onClose: options.onClose };
      stack.push(entry);
      dlg.dataset.forced = options.forced ? "1" : "";
      dlg.returnValue = "";
      var hint = document.getElementById("vaultHint");
      if (hint) hint.remove();
      dlg.showModal();
      var f = options.focus || firstFocusable(dlg);
      if (f) f.focus();
    },
    close: function (dlg, value) {
      if (dlg.open) dlg.close(value || "");
    },
    isOpen: function (dlg) { return !!(dlg && dlg.open); },
    anyOpen: function () { return stack.length > 0; },
  };

  document.addEventListener("cancel", function (e) {
    var dlg = e.target;
    if (dlg instanceof HTMLDialogElement && dlg.dataset.forced === "1") e.preventDefault();
  }, true);

  document.addEventListener("close", function (e) {
    var dlg = e.target;
    if (!(dlg instanceof HTMLDialogElement)) return;
    for (var i = stack.length - 1; i >= 0; i--) {
      if (stack[i].dlg !== dlg) continue;
      var entry = stack.splice(i, 1)[0];
      if (entry.back && entry.back.focus && document.contains(entry.back)) entry.back.focus();
      if (entry.onClose) entry.onClose(dlg.returnValue);
      break;
    }
  }, true);
})();
