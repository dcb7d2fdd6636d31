"use strict";
// The vault manager: the vault dialog, the vault menu, the side-bar list of
// vaults and the sample hint, all over the setup routes.
(function () {
  var recent = [];
  var recentFailed = false;
  var forced = false;

  function t(k, v) { return QEL.t(k, v); }
  function $(id) { return QEL.$(id); }
  function sep(path) { return QEL.pathSep(path); }

  // The name shown for a recent vault.
  function shownName(v) {
    var name = v.name || "";
    if (v.sample_locale) {
      var folder = QEL.baseName(v.path);
      if (!name || name === folder || name === "示例仓库" || name === "Sample Vault") {
        return v.sample_locale === "en-US" ? t("vaults.sampleEnName") : t("vaults.sampleZhName");
      }
    }
    return name || QEL.baseName(v.path);
  }

  function say(text, isError) {
    var el = $("vaultDlgMsg");
    if (!el) { if (text) QEL.toast(text, { kind: isError ? "error" : "" }); return; }
    el.textContent = text || "";
    el.classList.toggle("error", !!isError);
    if (text && !QEL.dialog.isOpen($("dlgVault"))) QEL.toast(text, { kind: isError ? "error" : "" });
  }

  function loadRecent() {
    return QEL.api("GET", "/api/setup/recent").then(function (res) {
      recentFailed = !res.ok && res.status === 0;
      recent = res.ok && Array.isArray(res.data.vaults) ? res.data.vaults : [];
      renderLists();
      return recent;
    });
  }

  // The page now belongs to root: drop the old vault's stored state, stop
  // every further write and reload. The vault dialog does not come back:
  // the switch was what it was opened for.
  function reloadInto(root) {
    QEL.adoptVault(root);
    QEL.freeze();
    location.reload();
  }

  // Answers of the open and sample routes: a reply that names a vault means
  // this process opened or switched to it.
  function handleOpenReply(res, failText) {
    if (!res.ok) {
      say(res.status === 0 ? t("vaults.networkError") : res.data.error || failText, true);
      return;
    }
    var d = res.data;
    if (d.vault) { reloadInto(d.vault); return; }
    say(d.message || (d.opened ? t("vaults.openedInNewWindow") : t("vaults.recorded")));
    loadRecent();
  }

  // Pending edits are saved before the server switches vaults: features
  // hear "vault-leaving" and return a promise. The preferences go first
  // among equals: a write of the old vault's page that arrives after the
  // switch is refused as stale.
  function flushBeforeSwitch() {
    var prefs = new Promise(function (resolve) { resolve(QEL.prefs.flush()); });
    var pending = [prefs].concat(QEL.emit("vault-leaving"));
    return Promise.all(pending.map(function (p) {
      return Promise.resolve(p).catch(function (e) { console.error(e); });
    }));
  }

  // Saves what is pending, then asks the server to open another vault.
  // While it does, the page writes nothing more: a write landing after the
  // switch would be refused as the old vault's. A reply that opened no
  // vault here gives the page back its writes.
  function switchVault(route, body, failText) {
    return flushBeforeSwitch().then(function () {
      var wasFrozen = QEL.state.frozen;
      QEL.freeze();
      return QEL.api("POST", route, body).then(function (res) {
        if (!(res.ok && res.data.vault)) QEL.state.frozen = wasFrozen;
        handleOpenReply(res, failText);
      });
    });
  }

  // Settled once the page knows a vault is open (or could not ask): what
  // the views read from the vault waits for it. Without a vault it never
  // settles; opening one reloads the page.
  var vaultOpen;
  var ready = new Promise(function (resolve) { vaultOpen = resolve; });

  QEL.vault = {
    ready: ready,
    shownName: shownName,

    submitVaultPath: function (path) {
      path = String(path || "").trim();
      if (!path) { say(t("vaults.errPathEmpty"), true); return Promise.resolve(); }
      return switchVault("/api/setup/open", { path: path }, t("vaults.errOpenFailed"));
    },

    openSample: function (locale) {
      return switchVault("/api/setup/sample", { locale: locale }, t("vaults.errSampleFailed"));
    },

    createVault: function (name, location) {
      name = String(name || "").trim();
      location = String(location || "").trim();
      if (!name) return say(t("vaults.errNameEmpty"), true);
      if (/[\\/:*?"<>|]/.test(name)) return say(t("vaults.errNameChars"), true);
      if (!location) return say(QEL.state.desktop ? t("vaults.errLocationDesktop") : t("vaults.errLocationBrowser"), true);
      var s = sep(location);
      var parent = location.replace(/[\\/]+$/, "");
      return QEL.vault.submitVaultPath(parent + s + name);
    },

    rename: function (name) {
      if (!QEL.state.vault) return Promise.resolve();
      return QEL.api("POST", "/api/setup/rename", { path: QEL.state.vault, name: name }).then(function (res) {
        if (!res.ok) { say(res.data.error || t("vaults.errRenameFailed"), true); return; }
        QEL.vault.showName(res.data.name || "");
        say(t("vaults.renamed"));
        if (QEL.state.desktop) QEL.api("POST", "/api/desktop/window/refresh-title", {});
        loadRecent();
      });
    },

    reveal: function () {
      return QEL.api("POST", "/api/vault/reveal", {}).then(function (res) {
        if (!res.ok) say(res.data.error || t("vaults.errRevealFailed"), true);
      });
    },

    forget: function (v) {
      return QEL.confirm({
        title: t("vaults.forgetTitle"),
        message: t("vaults.forgetMessage", { name: shownName(v), path: v.path }),
        ok: t("vaults.forget"),
        danger: true,
      }).then(function (yes) {
        if (!yes) return;
        return QEL.api("DELETE", "/api/setup/recent?path=" + encodeURIComponent(v.path)).then(function (res) {
          if (!res.ok) { say(res.data.error || t("vaults.errForgetFailed"), true); return; }
          say(t("vaults.forgotten"));
          loadRecent();
        });
      });
    },

    // The name of the open vault everywhere the page shows it.
    showName: function (name) {
      name = name || QEL.state.vaultName;
      QEL.state.vaultName = name;
      // A pop-out's title bar names its item (desktop/titlebar.js).
      ["vaultName", window.QEL_POPOUT_TITLE ? "" : "titlebarTitle"].forEach(function (id) {
        var el = $(id);
        if (el) { el.textContent = name; el.title = name; }
      });
      var mark = $("vaultMark");
      if (mark) mark.textContent = QEL.initial(name);
      if (!QEL.popout) document.title = name + " - Orvel Razo";
      QEL.emit("vault-name", name);
    },

    // The folder dialog of the desktop window: "" when cancelled.
    pickFolder: function () {
      var title = encodeURIComponent(t("vaults.pickTitle"));
      return QEL.api("POST", "/api/desktop/dialog/pick-vault-dir?title=" + title, {}).then(function (res) {
        if (!res.ok || !res.data.id) return "";
        var id = encodeURIComponent(res.data.id);
        return new Promise(function (resolve) {
          (function poll() {
            QEL.api("GET", "/api/desktop/dialog/pick-vault-dir/result?id=" + id).then(function (r) {
              if (!r.ok) return resolve("");
              if (r.data.done) return resolve(r.data.path || "");
              setTimeout(poll, 500);
            });
          })();
        });
      });
    },

    openDialog: function (options) {
      options = options || {};
      var dlg = $("dlgVault");
      if (!dlg) return false;
      forced = !!options.forced;
      QEL.vault.dismissHint();
      var hint = $("vaultDlgHint");
      var hintText = "";
      if (forced) {
        var failed = QEL.state.failedVault;
        hintText = QEL.state.blockedVault
          ? t("vaults.blockedHint") + " " + t("vaults.blockedName", { vault: QEL.state.blockedVault })
          : failed.vault ? t("vaults.failedName", failed) : t("vaults.noVaultHint");
      } else if (!QEL.state.desktop) {
        hintText = t("vaults.browserHint");
      }
      hint.textContent = hintText;
      hint.hidden = !hintText;
      hint.classList.toggle("warn", forced);
      $("vaultDlgClose").hidden = forced;
      $("vaultCurrentSection").hidden = !QEL.state.vault;
      $("vaultRenameInput").value = QEL.state.vault ? QEL.state.vaultName : "";
      $("vaultOpenBrowse").hidden = $("vaultCreateBrowse").hidden = !QEL.state.desktop;
      say("");
      loadRecent();
      var focus = options.focus ? $(options.focus) : null;
      QEL.dialog.open(dlg, { forced: forced, focus: focus || undefined });
      return true;
    },

    openMenu: function (anchor) {
      QEL.vault.dismissHint();
      return loadRecent().then(function () {
        var openSample = (recent.filter(function (v) { return v.path === QEL.state.vault; })[0] || {}).sample_locale ||
          (QEL.state.vault ? QEL.state.sampleLocale : "");
        var entries = [
          { label: t("vaults.sampleEnName"), checked: openSample === "en-US",
            onClick: openSample === "en-US" ? null : function () { QEL.vault.openSample("en-US"); } },
          { label: t("vaults.sampleZhName"), checked: openSample === "zh-CN",
            onClick: openSample === "zh-CN" ? null : function () { QEL.vault.openSample("zh-CN"); } },
          { separator: true },
        ];
        var own = recent.filter(function (v) { return !v.sample_locale; });
        if (own.length) {
          entries.push({ heading: t("vaults.recent") });
          own.forEach(function (v) {
            var cur = v.path === QEL.state.vault;
            entries.push({
              label: shownName(v),
              hint: QEL.shortPath(v.path),
              title: v.path,
              checked: cur,
              onClick: cur ? null : function () { QEL.vault.submitVaultPath(v.path); },
            });
          });
        } else if (!recent.length) {
          entries.push({ note: recentFailed ? t("vaults.backendDown") : t("vaults.noneYet") });
        }
        entries.push({ separator: true });
        entries.push({ label: t("vaults.menuNew"), onClick: function () { QEL.vault.openDialog({ focus: "vaultCreateName" }); } });
        entries.push({ label: t("vaults.menuOpen"), onClick: openFolder });
        if (QEL.state.vault) {
          entries.push({ label: t("vaults.menuRename"), onClick: promptRename });
          entries.push({ label: t("vaults.reveal"), onClick: QEL.vault.reveal });
        }
        QEL.menu.open(anchor, entries);
      });
    },

    // The sample hint, for 8 seconds, until it was once dismissed. It takes
    // the foot of the side bar, pointing at the activity bar's vault button,
    // so that it hides none of the page's controls.
    maybeShowHint: function () {
      var views = (QEL.prefs.data && QEL.prefs.data.views) || {};
      var isSample = !!QEL.state.sampleLocale;
      var side = $("sidebar");
      if (!isSample || views.vault_hint === "on" || !side || QEL.popout || !QEL.layout.sidebarVisible() || $("vaultHint")) return;
      var tip = QEL.h("div", { class: "vault-tip", id: "vaultHint", role: "button", tabindex: "0" },
        QEL.icon("vault"), QEL.h("span", null, t("vaults.sampleHint")));
      tip.addEventListener("click", function () { QEL.vault.openDialog(); });
      tip.addEventListener("keydown", function (e) {
        if (e.key === "Enter" || e.key === " ") { e.preventDefault(); QEL.vault.openDialog(); }
      });
      side.appendChild(tip);
      // Lifted to the button's height when that lies a little above.
      var btn = $("btnVaults");
      var r = tip.getBoundingClientRect();
      var b = btn && btn.getClientRects().length ? btn.getBoundingClientRect() : null;
      var lift = b ? r.top + r.height / 2 - (b.top + b.height / 2) : -1;
      if (lift >= 0 && lift <= 120) tip.style.marginBottom = "calc(var(--space-2) + " + lift + "px)";
      else tip.classList.add("no-arrow");
      setTimeout(function () { tip.remove(); }, 8000);
    },
    dismissHint: function () {
      var b = $("vaultHint");
      if (b) b.remove();
      var views = (QEL.prefs.data && QEL.prefs.data.views) || {};
      if (QEL.state.sampleLocale && views.vault_hint !== "on") {
        if (QEL.prefs.data) QEL.prefs.data.views = Object.assign({}, views, { vault_hint: "on" });
        QEL.prefs.save({ views: { vault_hint: "on" } });
      }
    },

    // At page start: which vault is open, keep stored state apart, and the
    // dialog when there is none.
    start: function () {
      return QEL.api("GET", "/api/setup/status").then(function (res) {
        if (!res.ok) { vaultOpen(); return; } // no answer: go on as if a vault were open
        var s = res.data;
        QEL.state.vault = s.vault || "";
        QEL.state.configured = !!s.configured;
        QEL.state.blockedVault = s.blocked_vault || "";
        QEL.state.failedVault = { vault: s.failed_vault || "", reason: s.failed_reason || "" };
        QEL.state.sampleLocale = s.sample_locale || QEL.state.sampleLocale;
        if (s.vault) QEL.adoptVault(s.vault);
        if (s.vault_name) QEL.vault.showName(s.vault_name);
        if (!s.configured) {
          QEL.vault.openDialog({ forced: true });
          return;
        }
        vaultOpen();
      });
    },

    init: function () {
      var dlg = $("dlgVault");
      QEL.vault.showName(QEL.state.vaultName);
      var btn = $("vaultButton");
      if (btn) btn.addEventListener("click", function () { QEL.vault.openMenu(btn); });
      var manage = $("sideVaultManage");
      if (manage) manage.addEventListener("click", function () { QEL.vault.openDialog(); });
      if (!dlg) return;
      $("vaultDlgClose").addEventListener("click", function () { QEL.dialog.close(dlg); });
      $("vaultOpenForm").addEventListener("submit", function (e) {
        e.preventDefault();
        QEL.vault.submitVaultPath($("vaultOpenPath").value);
      });
      $("vaultCreateForm").addEventListener("submit", function (e) {
        e.preventDefault();
        QEL.vault.createVault($("vaultCreateName").value, $("vaultCreateParent").value);
      });
      $("vaultRenameForm").addEventListener("submit", function (e) {
        e.preventDefault();
        QEL.vault.rename($("vaultRenameInput").value);
      });
      $("vaultReveal").addEventListener("click", QEL.vault.reveal);
      $("vaultSampleEn").addEventListener("click", function () { QEL.vault.openSample("en-US"); });
      $("vaultSampleZh").addEventListener("click", function () { QEL.vault.openSample("zh-CN"); });
      $("vaultOpenBrowse").addEventListener("click", function () {
        QEL.vault.pickFolder().then(function (p) { if (p) { $("vaultOpenPath").value = p; QEL.vault.submitVaultPath(p); } });
      });
      $("vaultCreateBrowse").addEventListener("click", function () {
        QEL.vault.pickFolder().then(function (p) { if (p) $("vaultCreateParent").value = p; });
      });
    },
  };

  // The recent list in the dialog and in the side bar.
  function renderLists() {
    var box = $("vaultDlgRecent");
    if (box) {
      box.textContent = "";
      if (!recent.length) box.appendChild(QEL.h("div", { class: "side-empty" }, recentFailed ? t("vaults.backendDown") : t("vaults.noneYet")));
      recent.forEach(function (v) {
        var cur = v.path === QEL.state.vault;
        var main = QEL.h("button", { type: "button", class: "vault-row-main", disabled: cur, title: v.path },
          QEL.h("div", { class: "vault-row-name" }, shownName(v)),
          QEL.h("div", { class: "vault-row-path" }, v.path));
        main.addEventListener("click", function () {
          if (v.sample_locale) QEL.vault.openSample(v.sample_locale);
          else QEL.vault.submitVaultPath(v.path);
        });
        var row = QEL.h("div", { class: "vault-row" + (cur ? " current" : "") }, main);
        if (cur) row.appendChild(QEL.h("span", { class: "vault-badge" }, t("vaults.currentBadge")));
        var rm = QEL.h("button", { type: "button", class: "icon-btn", title: t("vaults.forget"), "aria-label": t("vaults.forget") }, QEL.icon("close"));
        rm.addEventListener("click", function () { QEL.vault.forget(v); });
        if (!cur) row.appendChild(rm);
        box.appendChild(row);
      });
    }
    var side = $("sideVaultList");
    if (side) {
      side.textContent = "";
      recent.forEach(function (v) {
        var cur = v.path === QEL.state.vault;
        var item = QEL.h("button", { type: "button", class: "side-item", "aria-current": cur ? "true" : null, title: v.path },
          QEL.icon(cur ? "folder-open" : "folder"),
          QEL.h("span", { class: "side-item-text" },
            QEL.h("span", { class: "side-item-title" }, shownName(v)),
            QEL.h("span", { class: "side-item-sub" }, QEL.shortPath(v.path))));
        if (!cur) item.addEventListener("click", function () {
          if (v.sample_locale) QEL.vault.openSample(v.sample_locale);
          else QEL.vault.submitVaultPath(v.path);
        });
        side.appendChild(item);
      });
      if (!recent.length) side.appendChild(QEL.h("div", { class: "side-empty" }, recentFailed ? t("vaults.backendDown") : t("vaults.noneYet")));
    }
  }
  QEL.vault.loadRecent = loadRecent;

  function openFolder() {
    if (!QEL.state.desktop) { QEL.vault.openDialog({ focus: "vaultOpenPath" }); return; }
    QEL.vault.pickFolder().then(function (p) { if (p) QEL.vault.submitVaultPath(p); });
  }

  function promptRename() {
    QEL.promptName({
      title: t("vaults.renameTitle"),
      value: QEL.state.vaultName,
      ok: t("vaults.rename"),
      validate: function () { return ""; },
    }).then(function (name) { if (name !== null) QEL.vault.rename(name); });
  }

  // The desktop shell's way in: its menu's "Manage vaults…" runs
  // qelVaultCommand("manage"); the other commands are the vault menu's.
  window.qelVaultCommand = function (command) {
    switch (command) {
      case "manage": QEL.vault.openDialog(); break;
      case "recent": QEL.vault.openMenu(QEL.layout.sidebarVisible() ? $("vaultButton") : $("btnVaults")); break;
      case "create": QEL.vault.openDialog({ focus: "vaultCreateName" }); break;
      case "open": openFolder(); break;
      case "rename": if (QEL.state.vault) promptRename(); break;
      case "reveal": if (QEL.state.vault) QEL.vault.reveal(); break;
      case "en-US":
      case "zh-CN": QEL.vault.openSample(command); break;
    }
  };
})();
