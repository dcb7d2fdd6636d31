"use strict";
// Pop-up menus anchored at a button: arrow keys move, Enter picks,
// Escape or a click outside closes and focus goes back to the anchor.
(function () {
  var current = null;

  function close() {
    if (!current) return;
    var c = current;
    current = null;
    c.el.remove();
    document.removeEventListener("mousedown", c.outside, true);
    if (c.anchor && c.anchor.setAttribute) c.anchor.setAttribute("aria-expanded", "false");
    if (c.restore && c.anchor && c.anchor.focus) c.anchor.focus();
    if (c.onClose) c.onClose();
  }

  function items(el) { return Array.prototype.slice.call(el.querySelectorAll(".menu-item:not(:disabled)")); }

  // entries: {label, hint, checked, disabled, swatch, onClick} | {heading} |
  // {separator: true} | {note}
  QEL.menu = {
    open: function (anchor, entries, options) {
      options = options || {};
      close();
      var el = QEL.h("div", { class: "menu", role: "menu" });
      entries.forEach(function (e) {
        if (e.separator) { el.appendChild(QEL.h("div", { class: "menu-sep", role: "separator" })); return; }
        if (e.heading) { el.appendChild(QEL.h("div", { class: "menu-heading" }, e.heading)); return; }
        if (e.note) { el.appendChild(QEL.h("div", { class: "menu-note" }, e.note)); return; }
        var check = QEL.h("span", { class: "menu-check" });
        if (e.checked) check.appendChild(QEL.icon("check"));
        var btn = QEL.h("button", {
          type: "button",
          class: "menu-item",
          role: e.checked !== undefined ? "menuitemradio" : "menuitem",
          "aria-checked": e.checked !== undefined ? String(!!e.checked) : null,
          disabled: !!e.disabled,
          title: e.title || null,
        }, check);
        if (e.swatch) {
          var sw = QEL.h("span", { class: "menu-swatch" });
          sw.style.background = e.swatch;
          btn.appendChild(sw);
        }
        btn.appendChild(QEL.h("span", { class: "menu-label" }, e.label));
        if (e.hint) btn.appendChild(QEL.h("span", { class: "menu-hint" }, e.hint));
        btn.addEventListener("click", function () {
          close();
          if (e.onClick) e.onClick();
        });
        el.appendChild(btn);
      });
      document.body.appendChild(el);

      var r = anchor.getBoundingClientRect();
      var w = el.offsetWidth, hgt = el.offsetHeight;
      var left = Math.min(r.left, window.innerWidth - w - 8);
      var top = r.bottom + 4;
      if (top + hgt > window.innerHeight - 8) top = Math.max(8, r.top - hgt - 4);
      el.style.left = Math.max(8, left) + "px";
      el.style.top = top + "px";

      el.addEventListener("keydown", function (ev) {
        var list = items(el);
        var i = list.indexOf(document.activeElement);
        if (ev.key === "ArrowDown") { ev.preventDefault(); (list[(i + 1) % list.length] || list[0]).focus(); }
        else if (ev.key === "ArrowUp") { ev.preventDefault(); (list[(i - 1 + list.length) % list.length] || list[0]).focus(); }
        else if (ev.key === "Escape") { ev.preventDefault(); ev.stopPropagation(); current.restore = true; close(); }
        else if (ev.key === "Tab") { close(); }
      });
      var outside = function (ev) { if (!el.contains(ev.target) && ev.target !== anchor && !anchor.contains(ev.target)) close(); };
      document.addEventListener("mousedown", outside, true);
      current = { el: el, anchor: anchor, outside: outside, onClose: options.onClose, restore: false };
      if (anchor.setAttribute) anchor.setAttribute("aria-expanded", "true");
      var first = el.querySelector(".menu-item[aria-checked=true]") || items(el)[0];
      if (first) first.focus();
      return el;
    },
    close: close,
    isOpen: function () { return !!current; },
  };
})();
