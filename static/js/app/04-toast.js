"use strict";
// Toasts: short messages at the bottom right that fade on their own.
(function () {
  var MAX = 4;
  QEL.toast = function (text, options) {
    options = options || {};
    var box = QEL.$("toasts");
    if (!box || !text) return;
    // Without access or an answer every request fails alike: the notice
    // says it once.
    if (options.kind === "error" && (QEL.state.accessLost || QEL.state.serverDown)) return;
    var el = QEL.h("div", { class: "toast" + (options.kind ? " " + options.kind : ""), role: options.kind === "error" ? "alert" : "status" }, String(text));
    box.appendChild(el);
    while (box.children.length > MAX) box.removeChild(box.firstChild);
    var ms = options.timeout || (options.kind === "error" ? 5000 : 2600);
    setTimeout(function () { if (el.parentNode) el.parentNode.removeChild(el); }, ms);
    return el;
  };
})();
