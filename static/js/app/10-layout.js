"use strict";
// The regions of the page: the activity bar with the views that register
// themselves, the resizable side bar (its width and visibility are kept),
// and full screen.
(function () {
  var root = document.documentElement;
  var MIN = 180, MAX = 560;

  function clampWidth(w) { return Math.max(MIN, Math.min(MAX, Math.round(w))); }

  QEL.layout = {
    sidebarVisible: function () { return !root.classList.contains("sidebar-hidden"); },

    setSidebarVisible: function (on) {
      root.classList.toggle("sidebar-hidden", !on);
      QEL.store.set("qel_sidebar_hidden", on ? "0" : "1");
      QEL.prefs.save({ sidebar: { visible: on ? "on" : "off" } });
    },

    toggleSidebar: function () {
      if (QEL.popout || !QEL.$("sidebar")) return false;
      QEL.layout.setSidebarVisible(!QEL.layout.sidebarVisible());
      return true;
    },

    setSidebarWidth: function (w, persist) {
      w = clampWidth(w);
      root.style.setProperty("--sidebar-width", w + "px");
      if (persist) {
        QEL.store.set("qel_sidebar_w", String(w));
        QEL.prefs.save({ panes: { sidebar: w } });
      }
    },

    toggleFullscreen: function () {
      if (!document.fullscreenEnabled) return false;
      if (document.fullscreenElement) document.exitFullscreen();
      else document.documentElement.requestFullscreen().catch(function () {});
      return true;
    },

    // Where local storage holds nothing (a new desktop launch), the saved
    // preferences decide.
    adoptPrefs: function (prefs) {
      if (!prefs) return;
      var w = prefs.panes && prefs.panes.sidebar;
      if (!QEL.store.get("qel_sidebar_w") && w) QEL.layout.setSidebarWidth(w, false);
      var vis = prefs.sidebar && prefs.sidebar.visible;
      if (QEL.store.get("qel_sidebar_hidden") === null && (vis === "on" || vis === "off")) {
        root.classList.toggle("sidebar-hidden", vis === "off");
      }
    },

    init: function () {
      var w = parseInt(QEL.store.get("qel_sidebar_w"), 10);
      if (w) QEL.layout.setSidebarWidth(w, false);
      if (QEL.store.get("qel_sidebar_hidden") === "1") root.classList.add("sidebar-hidden");

      var handle = QEL.$("sidebarResizer");
      var side = QEL.$("sidebar");
      if (!handle || !side) return;
      handle.addEventListener("pointerdown", function (e) {
        e.preventDefault();
        handle.setPointerCapture(e.pointerId);
        handle.classList.add("dragging");
        var startX = e.clientX, startW = side.getBoundingClientRect().width;
        var move = function (ev) { QEL.layout.setSidebarWidth(startW + ev.clientX - startX, false); };
        var up = function (ev) {
          handle.releasePointerCapture(ev.pointerId);
          handle.classList.remove("dragging");
          handle.removeEventListener("pointermove", move);
          handle.removeEventListener("pointerup", up);
          QEL.layout.setSidebarWidth(side.getBoundingClientRect().width, true);
        };
        handle.addEventListener("pointermove", move);
        handle.addEventListener("pointerup", up);
      });
      handle.addEventListener("dblclick", function () {
        QEL.layout.setSidebarWidth(272, true);
      });
    },
  };

  // The main area shows one pane at a time: the home screen, the document
  // editor, a library editor, the sticky wall. A feature adds its pane once
  // with QEL.main.add(el, {onHide}) and takes the area with
  // QEL.main.show(el); the pane it replaces gets its onHide first (where a
  // pending edit is saved). QEL.main.home() gives the area back to the home
  // screen. Each change emits "main" with the shown pane's id.
  var panes = [];
  function paneOf(el) { return panes.filter(function (p) { return p.el === el; })[0]; }
  function homePane() {
    var home = QEL.$("home");
    if (home && !paneOf(home)) panes.push({ el: home });
    return home;
  }
  QEL.main = {
    add: function (el, opts) {
      homePane();
      if (paneOf(el)) return el;
      el.hidden = true;
      el.classList.add("main-pane");
      QEL.$("main").appendChild(el);
      panes.push({ el: el, onHide: opts && opts.onHide });
      return el;
    },
    show: function (el) {
      homePane();
      if (!el) return false;
      panes.forEach(function (p) {
        if (p.el === el || p.el.hidden) return;
        if (p.onHide) p.onHide();
        p.el.hidden = true;
      });
      el.hidden = false;
      QEL.emit("main", el.id || "");
      return true;
    },
    home: function () { return QEL.main.show(homePane()); },
    current: function () {
      homePane();
      var p = panes.filter(function (x) { return !x.el.hidden; })[0];
      return p ? p.el : null;
    },
  };

  // Side-bar views: a later view calls QEL.views.register({id, icon,
  // title (text key), action (key-binding id), element, onShow}) and gets a
  // button on the activity bar. With none registered, the side bar shows
  // the vault list.
  var views = [];
  var active = "";
  QEL.views = {
    register: function (view) {
      views.push(view);
      var btn = QEL.h("button", {
        type: "button",
        class: "activity-btn",
        "aria-pressed": "false",
        dataset: { view: view.id, action: view.action || "" },
        "data-i18n-title": view.title,
      }, QEL.icon(view.icon));
      btn.addEventListener("click", function () { QEL.views.show(view.id); });
      QEL.$("activityViews").appendChild(btn);
      QEL.applyI18n(btn.parentNode);
      view.button = btn;
    },
    show: function (id) {
      var view = views.filter(function (v) { return v.id === id; })[0];
      if (!view) return false;
      if (!QEL.layout.sidebarVisible()) QEL.layout.setSidebarVisible(true);
      active = id;
      views.forEach(function (v) {
        if (v.element) v.element.hidden = v.id !== id;
        v.button.setAttribute("aria-pressed", String(v.id === id));
      });
      var fallback = QEL.$("viewVaults");
      if (fallback) fallback.hidden = true;
      QEL.store.set("qel_sidebar_view", id);
      QEL.prefs.save({ sidebar: { view: id } });
      if (view.onShow) view.onShow();
      return true;
    },
    active: function () { return active; },
    list: function () { return views.slice(); },
  };
})();
