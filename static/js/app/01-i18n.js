"use strict";
// The page's own texts in zh-CN and en-US (js/locale.js), looked up through
// i18next. Elements name their text with data-i18n (text),
// data-i18n-title, data-i18n-placeholder and data-i18n-aria.
(function () {
  var messages = window.QEL_MESSAGES || {};
  var ready = false;

  function lookup(lang, key) {
    var node = messages[lang];
    var parts = key.split(".");
    for (var i = 0; i < parts.length && node != null; i++) node = node[parts[i]];
    return typeof node === "string" ? node : null;
  }

  // Used when i18next did not load: the same lookup and {{name}} filling.
  function fallback(key, vars) {
    var text = lookup(QEL.state.locale, key);
    if (text === null) text = lookup("zh-CN", key);
    if (text === null) return key;
    return text.replace(/\{\{\s*(\w+)\s*\}\}/g, function (m, name) {
      return vars && vars[name] != null ? String(vars[name]) : "";
    });
  }

  if (window.i18next) {
    var resources = {};
    Object.keys(messages).forEach(function (lang) { resources[lang] = { translation: messages[lang] }; });
    window.i18next.init({
      lng: QEL.state.locale,
      fallbackLng: "zh-CN",
      resources: resources,
      initAsync: false,
      initImmediate: false,
      returnNull: false,
      interpolation: { escapeValue: false },
    }, function () {});
    ready = window.i18next.isInitialized;
  }

  QEL.t = function (key, vars) {
    if (ready) return window.i18next.t(key, vars);
    return fallback(key, vars);
  };

  QEL.hasText = function (key) {
    return lookup(QEL.state.locale, key) !== null || lookup("zh-CN", key) !== null;
  };

  // Fills the texts of root (the document when omitted).
  QEL.applyI18n = function (root) {
    root = root || document;
    root.querySelectorAll("[data-i18n]").forEach(function (el) { el.textContent = QEL.t(el.dataset.i18n); });
    root.querySelectorAll("[data-i18n-title]").forEach(function (el) {
      el.title = QEL.t(el.dataset.i18nTitle);
      if (!el.hasAttribute("aria-label")) el.setAttribute("aria-label", el.title);
    });
    root.querySelectorAll("[data-i18n-placeholder]").forEach(function (el) {
      el.placeholder = QEL.t(el.dataset.i18nPlaceholder);
    });
    root.querySelectorAll("[data-i18n-aria]").forEach(function (el) {
      el.setAttribute("aria-label", QEL.t(el.dataset.i18nAria));
    });
  };
})();
