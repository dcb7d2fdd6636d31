"use strict";
// The security section of the settings: wiping every AI key the program has
// stored on this machine (the global AI configuration, the open vault's and
// those of the recent vaults) in one action, after a confirmation.
(function () {
  var h = QEL.h;
  var t = function (key, vars) { return QEL.t("security." + key, vars); };

  function clearKeys(button, error) {
    QEL.confirm({ title: t("confirmTitle"), message: t("confirmMessage"), ok: t("clearButton"), danger: true }).then(function (yes) {
      if (!yes) return;
      button.disabled = true;
      button.textContent = t("clearing");
      error.textContent = "";
      QEL.api("POST", "/api/security/clear-ai", { confirm: "clear-ai" }).then(function (res) {
        button.disabled = false;
        button.textContent = t("clearButton");
        if (!res.ok) {
          error.textContent = res.error;
          QEL.toast(res.error, { kind: "error", timeout: 6000 });
          return;
        }
        QEL.toast(t("cleared"));
        if (QEL.aiSettings) QEL.aiSettings.reload();
      });
    });
  }

  function render(pane) {
    var g = h("div", { class: "settings-group" }, h("h4", { class: "settings-group-title" }, t("aiKeys")));
    var button = h("button", { type: "button", class: "btn danger", id: "securityClearAI" }, t("clearButton"));
    var error = h("p", { class: "field-error", id: "securityError", role: "alert" });
    button.addEventListener("click", function () { clearKeys(button, error); });
    g.appendChild(h("div", { class: "setting-row" },
      h("div", { class: "setting-text" },
        h("div", { class: "setting-label" }, t("clearAI")),
        h("div", { class: "setting-desc" }, t("clearAIDesc"))),
      h("div", { class: "setting-control" }, button)));
    g.appendChild(error);
    pane.appendChild(g);
  }

  QEL.settings.addSection({ id: "security", icon: "lock", title: "security.title", render: render });
})();
