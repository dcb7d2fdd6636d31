"use strict";
// The title bar of the desktop window, which has no frame of its own: the
// buttons, moving the window by its strip, resizing it by its borders and
// the window's state, all through the shell's routes under
// /api/desktop/window/. A pop-out page (?popout=<id>) names its window in
// every call.
(function () {
  var bar = document.getElementById("titlebar");
  if (!window.QEL_DESKTOP || !bar) return;

  var t = function (key) { return window.QEL && QEL.t ? QEL.t("titlebar." + key) : key; };
  var popout = new URLSearchParams(location.search).get("popout") || "";
  window.QEL_POPOUT = popout;

  var BORDER = 5;   // pixels of a border that resize
  var CORNER = 15;  // a corner reaches this far along both of its borders
  var DRAG = 4;     // pixels a press must travel before the window moves

  var state = { maximised: false, pinned: false, fullscreen: false };

  // The shell's routes answer at once and need no vault: plain requests,
  // also while the page waits to reload for another vault.
  function call(method, name, query) {
    var q = [];
    if (query) q.push(query);
    if (popout) q.push("popout=" + encodeURIComponent(popout));
    var url = "/api/desktop/window/" + name + (q.length ? "?" + q.join("&") : "");
    return fetch(url, { method: method, credentials: "same-origin" })
      .then(function (res) { return res.status === 200 ? res.json() : null; })
      .catch(function () { return null; });
  }

  // The page's own full screen (F11) or the window's (the menu's).
  function fullscreen() { return !!document.fullscreenElement || state.fullscreen; }

  // ---- Buttons ------------------------------------------------------------------

  var btn = {
    pin: document.getElementById("tbPin"),
    min: document.getElementById("tbMin"),
    max: document.getElementById("tbMax"),
    close: document.getElementById("tbClose"),
  };

  function caption(el, text) {
    if (!el) return;
    el.title = text;
    el.setAttribute("aria-label", text);
  }

  function show(reply) {
    if (!reply) return;
    if (typeof reply.maximised === "boolean") state.maximised = reply.maximised;
    if (typeof reply.pinned === "boolean") state.pinned = reply.pinned;
    if (typeof reply.fullscreen === "boolean") state.fullscreen = reply.fullscreen;
    // Full screen shows the page alone, without the drawn title bar.
    document.documentElement.classList.toggle("window-fullscreen", fullscreen());
    bar.classList.toggle("maximised", state.maximised);
    document.documentElement.classList.toggle("window-maximised", state.maximised);
    caption(btn.max, t(state.maximised ? "restore" : "maximise"));
    caption(btn.pin, t(state.pinned ? "unpin" : "pin"));
    if (btn.pin) btn.pin.setAttribute("aria-pressed", state.pinned ? "true" : "false");
  }

  function toggleMaximise() {
    if (fullscreen()) return;
    call("POST", "toggle-maximise").then(show);
  }

  caption(btn.min, t("minimise"));
  caption(btn.close, t("close"));
  show(state);
  if (btn.pin) btn.pin.addEventListener("click", function () { call("POST", "toggle-pin").then(show); });
  if (btn.min) btn.min.addEventListener("click", function () { call("POST", "minimise"); });
  if (btn.max) btn.max.addEventListener("click", toggleMaximise);
  // A pop-out that closes hands its panel back to the main page, which
  // watches this key.
  function dockBack() {
    try {
      localStorage.setItem("qel_popout_dockback", JSON.stringify({ id: popout, t: Date.now() }));
    } catch (e) { /* storage unavailable: the panel stays where it was */ }
  }
  if (btn.close) {
    btn.close.addEventListener("click", function () {
      if (popout) dockBack();
      call("POST", "close");
    });
  }
  if (popout) window.addEventListener("pagehide", dockBack);

  // A pop-out of an item is titled with the item's name.
  var item = /^[^:]+:(.+)$/.exec(popout);
  if (item) {
    var title = document.getElementById("titlebarTitle");
    var name = item[1].split("/").pop().replace(/\.md$/, "");
    if (title) { title.textContent = name; title.title = name; }
    window.QEL_POPOUT_TITLE = name;
  }

  // ---- The context menu -----------------------------------------------------------

  function editable(el) {
    for (; el && el.nodeType === 1; el = el.parentElement) {
      if (el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA") return true;
    }
    return false;
  }

  document.addEventListener("contextmenu", function (e) {
    if (!editable(e.target)) e.preventDefault();
  });

  // ---- Moving by the strip --------------------------------------------------------

  // Presses on these are theirs, not the strip's.
  var OWN = "button, a, input, textarea, select, [contenteditable]";
  var press = null;

  bar.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || e.target.closest(OWN)) return;
    press = { x: e.screenX, y: e.screenY };
  });
  document.addEventListener("mousemove", function (e) {
    if (!press) return;
    if (!(e.buttons & 1)) { press = null; return; }
    if (Math.abs(e.screenX - press.x) > DRAG || Math.abs(e.screenY - press.y) > DRAG) {
      // The system moves the window from here on and keeps the button.
      press = null;
      call("POST", "start-drag");
    }
  });
  document.addEventListener("mouseup", function () { press = null; });

  bar.addEventListener("dblclick", function (e) {
    if (e.target.closest(OWN + ", .titlebar-logo, .titlebar-title")) return;
    toggleMaximise();
  });

  // ---- Resizing by the borders ----------------------------------------------------

  var root = document.documentElement;
  var edge = "";

  function edgeAt(x, y) {
    var w = window.innerWidth, h = window.innerHeight;
    var left = x < BORDER, right = x >= w - BORDER, top = y < BORDER, bottom = y >= h - BORDER;
    var nearLeft = x < CORNER, nearRight = x >= w - CORNER, nearTop = y < CORNER, nearBottom = y >= h - CORNER;
    if (nearTop && nearLeft && (top || left)) return "nw-resize";
    if (nearTop && nearRight && (top || right)) return "ne-resize";
    if (nearBottom && nearLeft && (bottom || left)) return "sw-resize";
    if (nearBottom && nearRight && (bottom || right)) return "se-resize";
    if (left) return "w-resize";
    if (right) return "e-resize";
    if (top) return "n-resize";
    if (bottom) return "s-resize";
    return "";
  }

  function setEdge(name) {
    if (name === edge) return;
    if (edge) root.classList.remove("resize-" + edge);
    edge = name;
    if (edge) root.classList.add("resize-" + edge);
  }

  function resizable(e) {
    return !fullscreen() && !state.maximised && !(e.target.closest && e.target.closest(".titlebar-buttons"));
  }

  document.addEventListener("mousemove", function (e) {
    if (e.buttons) return;  // the cursor keeps its shape while a button is held
    setEdge(resizable(e) ? edgeAt(e.clientX, e.clientY) : "");
  }, true);
  document.addEventListener("mouseleave", function () { setEdge(""); });
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !resizable(e)) return;
    var at = edgeAt(e.clientX, e.clientY);
    if (!at) return;
    e.preventDefault();
    e.stopPropagation();
    press = null;
    call("POST", "start-resize", "edge=" + encodeURIComponent(at));
  }, true);

  // ---- State ------------------------------------------------------------------------

  var resizeTimer = 0;
  window.addEventListener("resize", function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () { call("GET", "state").then(show); }, 150);
  });
  document.addEventListener("fullscreenchange", function () { show({}); });
  // The shell calls this when the window was maximised, restored, or went
  // in or out of full screen.
  window.qelWindowStateChanged = function () { call("GET", "state").then(show); };

  if (!popout) call("POST", "refresh-title");
  call("GET", "state").then(show);
})();
