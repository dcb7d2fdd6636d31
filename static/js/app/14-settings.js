"use strict";
// The settings dialog (and the stand-alone settings page): language,
// appearance, key bindings, the desktop section in the desktop window, and
// the about panel.
(function () {
  var keymapList = null;
  var showSection = null;
  var current = "general";

  function t(k, v) { return QEL.t(k, v); }

  function row(label, desc, control) {
    return QEL.h("div", { class: "setting-row" },
      QEL.h("div", { class: "setting-text" },
        QEL.h("div", { class: "setting-label" }, label),
        desc ? QEL.h("div", { class: "setting-desc" }, desc) : null),
      QEL.h("div", { class: "setting-control" }, control));
  }

  // options: [value, label, language of the label when not the page's].
  function select(id, options, value, onChange) {
    var el = QEL.h("select", { class: "field", id: id });
    options.forEach(function (o) {
      var opt = QEL.h("option", { value: o[0], lang: o[2] }, o[1]);
      if (o[0] === value) opt.selected = true;
      el.appendChild(opt);
    });
    el.addEventListener("change", function () { onChange(el.value); });
    return el;
  }

  function group(title) {
    var g = QEL.h("div", { class: "settings-group" });
    if (title) g.appendChild(QEL.h("h4", { class: "settings-group-title" }, title));
    return g;
  }

  var SECTIONS = [
    { id: "general", icon: "globe", title: "settings.general", render: renderGeneral },
    { id: "appearance", icon: "palette", title: "settings.appearance", render: renderAppearance },
    { id: "keys", icon: "keyboard", title: "settings.keys", render: renderKeys },
    { id: "desktop", icon: "monitor", title: "settings.desktop", render: renderDesktop, desktopOnly: true },
    { id: "about", icon: "info", title: "settings.about", render: renderAbout },
  ];

  function renderGeneral(pane) {
    var g = group(t("settings.language"));
    var lang = select("settingsLocale", [["zh-CN", "简体中文", "zh-CN"], ["en-US", "English", "en-US"]], QEL.state.locale, function (v) {
      QEL.api("POST", "/api/setup/locale", { locale: v }).then(function (res) {
        if (!res.ok) { QEL.toast(res.error || t("settings.saveFailed"), { kind: "error" }); return; }
        // The page is rendered in its language: load it again.
        QEL.prefs.flush().then(function () { location.reload(); });
      });
    });
    g.appendChild(row(t("settings.languageLabel"), t("settings.languageDesc"), lang));
    pane.appendChild(g);
  }

  function themeCard(th) {
    var s = th.swatch;
    var sample = QEL.h("div", { class: "theme-sample" });
    var side = QEL.h("div", { class: "ts-side" });
    side.style.background = s[1];
    var main = QEL.h("div", { class: "ts-main" });
    main.style.background = s[0];
    [70, 90, 55].forEach(function (w) {
      var line = QEL.h("div", { class: "ts-line" });
      line.style.width = w + "%";
      line.style.background = s[2];
      line.style.opacity = "0.55";
      main.appendChild(line);
    });
    var acc = QEL.h("div", { class: "ts-accent" });
    acc.style.background = s[3];
    main.appendChild(acc);
    sample.appendChild(side);
    sample.appendChild(main);
    var btn = QEL.h("button", {
      type: "button",
      class: "theme-card",
      "aria-pressed": String(QEL.theme.current() === th.id),
      dataset: { theme: th.id },
    }, sample, QEL.h("span", null, t("theme." + th.id)));
    btn.addEventListener("click", function () {
      QEL.theme.set(th.id);
      btn.parentNode.querySelectorAll(".theme-card").forEach(function (b) {
        b.setAttribute("aria-pressed", String(b.dataset.theme === th.id));
      });
    });
    return btn;
  }

  function renderAppearance(pane) {
    var g = group(t("settings.theme"));
    var grid = QEL.h("div", { class: "theme-grid" });
    QEL.THEMES.forEach(function (th) { grid.appendChild(themeCard(th)); });
    g.appendChild(grid);
    pane.appendChild(g);

    var g2 = group(t("settings.text"));
    g2.appendChild(row(t("settings.font"), t("settings.fontDesc"),
      select("settingsFont", QEL.FONTS.map(function (f) { return [f, t("font." + f)]; }), QEL.theme.font(), QEL.theme.setFont)));
    var scales = [0.85, 0.9, 1, 1.1, 1.15, 1.25];
    var cur = QEL.theme.scale();
    if (scales.indexOf(cur) < 0) scales.push(cur);
    scales.sort();
    g2.appendChild(row(t("settings.scale"), t("settings.scaleDesc"),
      select("settingsScale", scales.map(function (v) { return [String(v), Math.round(v * 100) + "%"]; }), String(cur),
        function (v) { QEL.theme.setScale(parseFloat(v)); })));
    pane.appendChild(g2);
  }

  function renderKeys(pane) {
    pane.appendChild(QEL.h("p", { class: "setting-desc", style: "margin: 0 0 12px" }, t("keymap.intro")));
    keymapList = QEL.keymap.renderList(pane);
  }

  function renderDesktop(pane) {
    var g = group(t("settings.windows"));
    var on = !!(QEL.prefs.data && QEL.prefs.data.desktop && QEL.prefs.data.desktop.open_vault_in_new_window);
    var input = QEL.h("input", { type: "checkbox", id: "settingsNewWindow" });
    input.checked = on;
    input.addEventListener("change", function () {
      QEL.prefs.save({ desktop: { open_vault_in_new_window: input.checked } });
    });
    var sw = QEL.h("label", { class: "switch" }, input, QEL.h("span", { class: "switch-track" }));
    g.appendChild(row(t("settings.newWindow"), t("settings.newWindowDesc"), sw));
    pane.appendChild(g);
  }

  function renderAbout(pane) {
    pane.appendChild(QEL.h("div", { class: "about-block" },
      QEL.h("div", { class: "home-mark", "aria-hidden": "true" }, "O"),
      QEL.h("div", null,
        QEL.h("div", { class: "about-title" }, "Orvel Razo"),
        QEL.h("div", { class: "about-version" }, t("settings.version", { version: window.QEL_VERSION || "" })))));
    pane.appendChild(QEL.h("p", { class: "setting-desc" }, t("settings.aboutText")));
    if (QEL.state.vault) {
      var g = group(t("settings.aboutVault"));
      g.appendChild(row(QEL.state.vaultName, null, QEL.h("span", { class: "mono muted" }, QEL.state.vault)));
      pane.appendChild(g);
    }
  }

  function isDesktop() { return !!(QEL.state.desktop || window.QEL_SETTINGS_DESKTOP); }

  function build(root, standalone) {
    root.textContent = "";
    var nav = QEL.h("nav", { class: "settings-nav" }, QEL.h("div", { class: "settings-nav-title", id: "settingsTitle" }, t("settings.title")));
    var head = QEL.h("h3", null, "");
    var close = QEL.h("button", { type: "button", class: "icon-btn", title: t("common.close"), "aria-label": t("common.close") }, QEL.icon("close"));
    close.addEventListener("click", QEL.settings.close);
    // The stand-alone page leads back to the application instead.
    var back = QEL.h("a", { class: "btn ghost small", id: "settingsBack", href: "/" }, QEL.icon("chevron-left"), QEL.h("span", null, t("settings.backToApp")));
    var pane = QEL.h("div", { class: "settings-pane", id: "settingsPane" });
    var main = QEL.h("div", { class: "settings-main" }, QEL.h("div", { class: "settings-main-head" }, head, standalone ? back : close), pane);

    function show(id) {
      current = id;
      if (keymapList) { keymapList.dispose(); keymapList = null; }
      var sec = SECTIONS.filter(function (s) { return s.id === id; })[0] || SECTIONS[0];
      head.textContent = t(sec.title);
      pane.textContent = "";
      pane.dataset.section = sec.id;
      sec.render(pane);
      nav.querySelectorAll("button").forEach(function (b) { b.setAttribute("aria-current", String(b.dataset.section === sec.id)); });
      var cur = nav.querySelector("button[aria-current=true]");
      if (cur && nav.contains(document.activeElement)) cur.focus();
    }

    SECTIONS.forEach(function (s) {
      if (s.desktopOnly && !isDesktop()) return;
      var b = QEL.h("button", { type: "button", dataset: { section: s.id } }, QEL.icon(s.icon), QEL.h("span", null, t(s.title)));
      b.addEventListener("click", function () { show(s.id); });
      nav.appendChild(b);
    });
    root.appendChild(nav);
    root.appendChild(main);
    return show;
  }

  var pageMounted = false;

  QEL.settings = {
    // A feature's own section ({id, icon, title, render(pane)}), placed
    // before "about". The stand-alone page, already mounted, is built again.
    addSection: function (sec) {
      var at = SECTIONS.length;
      SECTIONS.forEach(function (s, i) { if (s.id === "about") at = i; });
      SECTIONS.splice(at, 0, sec);
      if (pageMounted) QEL.settings.mountPage();
    },
    isOpen: function () { return QEL.dialog.isOpen(QEL.$("dlgSettings")); },
    // Opens the dialog at a section (the last one shown when omitted); an
    // open dialog just moves to the section.
    open: function (section) {
      var dlg = QEL.$("dlgSettings");
      if (!dlg) return false;
      if (dlg.open) {
        if (section && showSection) showSection(section);
        return true;
      }
      showSection = build(QEL.$("settingsRoot"), false);
      showSection(section || current);
      QEL.dialog.open(dlg, {
        focus: dlg.querySelector(".settings-nav button[aria-current=true]"),
        onClose: function () {
          if (keymapList) { keymapList.dispose(); keymapList = null; }
        },
      });
      return true;
    },
    close: function () {
      var dlg = QEL.$("dlgSettings");
      if (dlg) QEL.dialog.close(dlg);
    },
    // The stand-alone page at /settings.
    mountPage: function () {
      var root = QEL.$("settingsRoot");
      if (!root) return;
      pageMounted = true;
      var show = build(root, true);
      var hash = location.hash.replace(/^#/, "");
      show(SECTIONS.some(function (s) { return s.id === hash; }) ? hash : "general");
    },
  };
})();
