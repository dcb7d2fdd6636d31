"use strict";
// Start-up: texts and icons, the key bindings and what they do, the side
// bar, the home screen, then the preferences and the vault check.
(function () {
  QEL.applyIcons();
  QEL.applyI18n();

  if (window.QEL_SETTINGS_PAGE) {
    QEL.keymap.load();
    QEL.settings.mountPage();
    QEL.prefs.load().then(function (prefs) {
      QEL.theme.adoptPrefs(prefs);
      QEL.keymap.adoptPrefs(prefs);
    });
    return;
  }

  // What the key-binding actions of the shell do. Views that come later
  // register theirs with QEL.keymap.handle.
  QEL.keymap.handle("toggle-sidebar", function () { return QEL.layout.toggleSidebar(); });
  QEL.keymap.handle("toggle-fullscreen", function () { return QEL.layout.toggleFullscreen(); });
  QEL.keymap.handle("open-settings", function () {
    if (QEL.settings.isOpen()) return true;
    return QEL.settings.open();
  });
  QEL.keymap.handle("open-vault", function () {
    if (QEL.dialog.isOpen(QEL.$("dlgVault"))) return true;
    return QEL.vault.openDialog();
  });
  QEL.keymap.handle("recent-vaults", function () {
    var anchor = QEL.layout.sidebarVisible() ? QEL.$("vaultButton") : QEL.$("btnVaults");
    if (!anchor || QEL.dialog.anyOpen()) return false;
    QEL.vault.openMenu(anchor);
    return true;
  });
  QEL.keymap.handle("toggle-theme", function () {
    var anchor = QEL.$("btnSettings") || document.body;
    QEL.theme.openMenu(anchor);
    return true;
  });

  QEL.keymap.load();
  QEL.keymap.init();
  QEL.layout.init();
  QEL.vault.init();

  document.querySelectorAll("[data-action]").forEach(function (el) {
    if (el.id === "btnSettings") el.addEventListener("click", function () { QEL.settings.open(); });
    if (el.id === "btnVaults") el.addEventListener("click", function () { QEL.vault.openDialog(); });
  });

  QEL.home.render();

  var prefs = QEL.prefs.load().then(function (prefs) {
    QEL.theme.adoptPrefs(prefs);
    QEL.keymap.adoptPrefs(prefs);
    QEL.layout.adoptPrefs(prefs);
  });
  QEL.home.started(Promise.all([prefs, QEL.vault.start()]).then(function () {
    QEL.vault.loadRecent();
    QEL.home.render();
    QEL.vault.maybeShowHint();
    // Without a vault the sections never load: the setup dialog is all there is.
    if (!QEL.state.configured) QEL.home.reveal();
  }));
})();
