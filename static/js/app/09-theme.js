"use strict";
// Theme, document font and font scale: applied at once, kept in local
// storage and in the appearance preferences.
(function () {
  var root = document.documentElement;

  // Swatches: background, side bar, text, accent (for the pickers only).
  QEL.THEMES = [
    { id: "light", dark: false, swatch: ["#ffffff", "#f6f7f9", "#1f2328", "#2f6feb"] },
    { id: "primary", dark: false, swatch: ["#ffffff", "#f1f5fb", "#16202e", "#1a56db"] },
    { id: "latte", dark: false, swatch: ["#eff1f5", "#e6e9ef", "#4c4f69", "#1e66f5"] },
    { id: "dawn", dark: false, swatch: ["#faf4ed", "#f4ede8", "#4a4566", "#286983"] },
    { id: "sakura", dark: false, swatch: ["#fffafb", "#fcf0f3", "#3b2a30", "#b83d63"] },
    { id: "waterleaf", dark: false, swatch: ["#f7fbfa", "#eaf4f1", "#173a36", "#0f7c6c"] },
    { id: "dark", dark: true, swatch: ["#1b1d22", "#202329", "#e4e7eb", "#6ea8fe"] },
    { id: "catppuccin", dark: true, swatch: ["#1e1e2e", "#181825", "#cdd6f4", "#89b4fa"] },
    { id: "nord", dark: true, swatch: ["#2e3440", "#292e39", "#eceff4", "#88c0d0"] },
    { id: "rosepine", dark: true, swatch: ["#191724", "#1f1d2e", "#e0def4", "#c4a7e7"] },
    { id: "fairyfloss", dark: true, swatch: ["#5a5475", "#4f4a68", "#f8f8f2", "#ffb8d1"] },
  ];
  QEL.FONTS = ["wenkai", "kuaile", "system", "auto"];

  function known(id) { return QEL.THEMES.some(function (t) { return t.id === id; }); }
  function isDark(id) { return QEL.THEMES.some(function (t) { return t.id === id && t.dark; }); }
  function validScale(v) {
    v = parseFloat(v);
    return v >= 0.85 && v <= 1.25 ? v : 0;
  }

  function setTheme(id) {
    root.setAttribute("data-theme", id);
    root.classList.toggle("dark", isDark(id));
  }
  function setFont(id) { root.setAttribute("data-font", id); }
  function setScale(v) {
    if (v && v !== 1) root.style.setProperty("--font-scale", String(v));
    else root.style.removeProperty("--font-scale");
  }

  QEL.theme = {
    current: function () { return root.getAttribute("data-theme") || "light"; },
    font: function () { return root.getAttribute("data-font") || "wenkai"; },
    scale: function () { return validScale(root.style.getPropertyValue("--font-scale")) || 1; },

    set: function (id) {
      if (!known(id)) return;
      setTheme(id);
      QEL.store.set("qel_theme", id);
      QEL.prefs.saveAppearance({ theme: id });
      QEL.emit("theme", id);
    },
    setFont: function (id) {
      if (QEL.FONTS.indexOf(id) < 0) return;
      setFont(id);
      QEL.store.set("qel_font", id);
      QEL.prefs.saveAppearance({ font: id });
      QEL.emit("theme", QEL.theme.current());
    },
    setScale: function (v) {
      v = validScale(v) || 1;
      setScale(v);
      QEL.store.set("qel_font_scale", String(v));
      QEL.prefs.saveAppearance({ font_scale: v === 1 ? 0 : v });
      QEL.emit("theme", QEL.theme.current());
    },

    // Local storage wins; where it has nothing, the saved preferences do
    // (a new desktop launch starts with empty local storage).
    adoptPrefs: function (prefs) {
      var a = (prefs && prefs.appearance) || {};
      if (!QEL.store.get("qel_theme") && known(a.theme) && a.theme !== QEL.theme.current()) setTheme(a.theme);
      if (!QEL.store.get("qel_font") && QEL.FONTS.indexOf(a.font) >= 0) setFont(a.font);
      if (!validScale(QEL.store.get("qel_font_scale")) && validScale(a.font_scale)) setScale(validScale(a.font_scale));
    },

    openMenu: function (anchor) {
      var cur = QEL.theme.current();
      var entries = [{ heading: QEL.t("settings.themeLight") }];
      QEL.THEMES.forEach(function (t, i) {
        if (i > 0 && t.dark && !QEL.THEMES[i - 1].dark) entries.push({ heading: QEL.t("settings.themeDark") });
        entries.push({
          label: QEL.t("theme." + t.id),
          checked: t.id === cur,
          swatch: t.swatch[3],
          onClick: function () { QEL.theme.set(t.id); },
        });
      });
      QEL.menu.open(anchor, entries);
    },
  };
})();
