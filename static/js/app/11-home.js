"use strict";
// The home screen of the main area: the open vault, what to do next and
// the keys that do it. Views that come later add their own sections
// through QEL.home.addSection.
(function () {
  var sections = [];

  // The home and the side views stay unseen, their place kept, until what
  // they show at start is in: the vault and the preferences (the start
  // itself, counted from here), the first data of each section and the fonts
  // these need. Nothing then moves when they appear. The style sheet shows
  // them anyway after a few seconds.
  var pending = 1;
  function settled() {
    if (--pending > 0) return;
    void document.body.offsetHeight; // lay out now, so the fonts it needs start loading
    (document.fonts ? document.fonts.ready : Promise.resolve()).then(QEL.home.reveal);
  }

  function card(icon, title, sub, action, onClick) {
    var top = QEL.h("div", { class: "home-card-top" }, QEL.icon(icon), QEL.h("span", null, title));
    var combo = action ? QEL.keymap.combo(action) : "";
    if (combo) top.appendChild(QEL.h("span", { class: "kbd" }, combo));
    var el = QEL.h("button", { type: "button", class: "home-card" }, top, QEL.h("div", { class: "home-card-sub" }, sub));
    el.addEventListener("click", onClick);
    return el;
  }

  function keyRow(id) {
    var combo = QEL.keymap.combo(id);
    if (!combo) return null;
    return QEL.h("div", { class: "home-key" },
      QEL.h("span", null, QEL.t("keymap.actions." + id)),
      QEL.h("span", { class: "kbd" }, combo));
  }

  QEL.home = {
    addSection: function (render) { sections.push(render); QEL.home.render(); },
    // The home waits for the promise before it shows at start.
    hold: function (promise) {
      pending++;
      Promise.resolve(promise).then(settled, settled);
      return promise;
    },
    // The page's start is done (settled with the promise).
    started: function (promise) { Promise.resolve(promise).then(settled, settled); },
    reveal: function () { document.documentElement.classList.remove("starting"); },

    render: function () {
      var root = QEL.$("home");
      if (!root) return;
      var t = QEL.t;
      var name = QEL.state.vaultName || "Orvel Razo";
      var inner = QEL.h("div", { class: "home-inner" });
      inner.appendChild(QEL.h("div", { class: "home-hero" },
        QEL.h("div", { class: "home-mark", "aria-hidden": "true" }, QEL.initial(name)),
        QEL.h("div", null,
          QEL.h("h1", { class: "home-title" }, name),
          QEL.state.vault ? QEL.h("div", { class: "home-path" }, QEL.state.vault) : null)));

      if (QEL.state.sampleLocale) {
        var make = QEL.h("button", { type: "button", class: "btn primary" }, t("home.makeOwn"));
        make.addEventListener("click", function () { QEL.vault.openDialog({ focus: "vaultCreateName" }); });
        inner.appendChild(QEL.h("div", { class: "home-note" },
          QEL.icon("sparkle"), QEL.h("div", { class: "home-note-text" }, t("home.sampleNote")), make));
      }

      sections.forEach(function (render) {
        try { var el = render(); if (el) inner.appendChild(el); } catch (e) { console.error(e); }
      });

      inner.appendChild(QEL.h("h2", { class: "home-heading" }, t("home.start")));
      var grid = QEL.h("div", { class: "home-grid" });
      grid.appendChild(card("vault", t("home.vaults"), t("home.vaultsSub"), "open-vault", function () { QEL.vault.openDialog(); }));
      grid.appendChild(card("folder-open", t("home.recentVaults"), t("home.recentVaultsSub"), "recent-vaults", function (e) {
        QEL.vault.openMenu(e.currentTarget);
      }));
      grid.appendChild(card("palette", t("home.appearance"), t("home.appearanceSub"), "toggle-theme", function (e) {
        QEL.theme.openMenu(e.currentTarget);
      }));
      grid.appendChild(card("settings", t("home.settings"), t("home.settingsSub"), "open-settings", function () { QEL.settings.open(); }));
      inner.appendChild(grid);

      inner.appendChild(QEL.h("h2", { class: "home-heading" }, t("home.keys")));
      var keys = QEL.h("div", { class: "home-keys" });
      ["toggle-sidebar", "recent-vaults", "open-settings", "toggle-fullscreen"].forEach(function (id) {
        var row = keyRow(id);
        if (row) keys.appendChild(row);
      });
      var all = QEL.h("button", { type: "button", class: "btn ghost small" }, t("home.allKeys"));
      all.addEventListener("click", function () { QEL.settings.open("keys"); });
      inner.appendChild(keys);
      inner.appendChild(QEL.h("div", { class: "field-row", style: "justify-content: flex-end; margin-top: 8px" }, all));

      root.textContent = "";
      root.appendChild(inner);
    },
  };

  QEL.on("keymap", function () { QEL.home.render(); });
  QEL.on("vault-name", function () { QEL.home.render(); });
})();
