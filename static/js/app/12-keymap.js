"use strict";
// Key bindings: the fixed action table, the user's overrides (local storage
// and the keymap preferences), dispatch of key presses and the recorder of
// the settings dialog.
(function () {
  // id, default combination, category, looked up in the capture phase.
  var ACTIONS = [
    ["view-explorer", "Ctrl+Shift+E", "view"],
    ["quick-open", "Ctrl+P", "view"],
    ["text-search", "Ctrl+Shift+F", "view"],
    ["smart-search", "Ctrl+K", "view"],
    ["toggle-ai", "Ctrl+Shift+A", "view"],
    ["view-graph", "Ctrl+Shift+G", "view"],
    ["view-whiteboard", "Ctrl+Shift+B", "view"],
    ["view-mindmap", "Ctrl+Shift+M", "view"],
    ["view-sheet", "Ctrl+Shift+S", "view"],
    ["view-sticky", "", "view"],
    ["open-report", "", "view"],
    ["open-trash", "", "view"],
    ["open-vault", "", "view"],
    ["recent-vaults", "Ctrl+R", "view", true],
    ["save-doc", "Ctrl+S", "doc"],
    ["find-in-doc", "Ctrl+F", "doc"],
    ["replace-in-doc", "Ctrl+H", "doc"],
    ["close-tab", "Ctrl+W", "tab"],
    ["reopen-tab", "Ctrl+Shift+T", "tab"],
    ["toggle-sidebar", "Ctrl+B", "ui", true],
    ["toggle-theme", "", "ui"],
    ["toggle-fullscreen", "F11", "ui"],
    ["open-settings", "Ctrl+,", "ui"],
  ].map(function (a) { return { id: a[0], def: a[1], cat: a[2], capture: !!a[3] }; });
  var CATEGORIES = ["view", "doc", "tab", "ui"];

  // The saved preferences drop empty bindings, so an action switched off
  // is sent to them as this word; local storage keeps the empty text.
  var OFF = "none";
  var STORE_KEY = "qel_keymap";

  var overrides = {};
  var effects = {};
  var recording = null;

  function find(id) { return ACTIONS.filter(function (a) { return a.id === id; })[0]; }

  function comboOf(e) {
    var key = e.key;
    if (!key || key === "Control" || key === "Shift" || key === "Alt" || key === "Meta" || key === "AltGraph" ||
        key === "Dead" || key === "Process" || key === "Unidentified") return "";
    var parts = [];
    if (e.ctrlKey || e.metaKey) parts.push("Ctrl");
    if (e.altKey) parts.push("Alt");
    if (e.shiftKey) parts.push("Shift");
    var m = /^Key([A-Z])$/.exec(e.code || "") || /^Digit([0-9])$/.exec(e.code || "");
    var name;
    if (m) name = m[1];
    else if (key === " " || e.code === "Space") name = "Space";
    else if (key.length === 1) name = key.toUpperCase();
    else name = key;
    parts.push(name);
    return parts.join("+");
  }

  function comboFor(a) { return Object.prototype.hasOwnProperty.call(overrides, a.id) ? overrides[a.id] : a.def; }

  function persist() {
    if (Object.keys(overrides).length) QEL.store.setJSON(STORE_KEY, overrides);
    else QEL.store.remove(STORE_KEY);
    var sent = {};
    Object.keys(overrides).forEach(function (id) { sent[id] = overrides[id] || OFF; });
    QEL.prefs.save({ keymap: sent }); // sent 500 ms after the last change
    QEL.keymap.refreshHints();
    QEL.emit("keymap");
  }

  function setCombo(id, combo) {
    var a = find(id);
    if (!a) return;
    if (combo === a.def) delete overrides[id];
    else overrides[id] = combo;
    persist();
  }

  function fromPrefs(map) {
    var out = {};
    Object.keys(map || {}).forEach(function (id) {
      if (!find(id)) return;
      var v = String(map[id]);
      out[id] = v === OFF ? "" : v;
    });
    return out;
  }

  function dispatch(capture) {
    return function (e) {
      if (recording || e.isComposing || e.keyCode === 229) return;
      var combo = comboOf(e);
      if (!combo) return;
      for (var i = 0; i < ACTIONS.length; i++) {
        var a = ACTIONS[i];
        if (a.capture !== capture || comboFor(a) !== combo) continue;
        // Each view that registered the action, until one acts.
        var acted = (effects[a.id] || []).some(function (fn) {
          try { return fn(e) !== false; } catch (err) { console.error(err); return false; }
        });
        if (acted) {
          e.preventDefault();
          if (capture) e.stopPropagation();
        }
        return;
      }
    };
  }

  QEL.keymap = {
    ACTIONS: ACTIONS,
    CATEGORIES: CATEGORIES,
    comboOf: comboOf,

    // A view registers what its action does: fn(event) returns false when it
    // did not act (the next view's is tried; when none acted the key goes
    // on as if unbound).
    handle: function (id, fn) { (effects[id] = effects[id] || []).push(fn); },

    combo: function (id) { var a = find(id); return a ? comboFor(a) : ""; },
    hint: function (id) { var c = QEL.keymap.combo(id); return c ? " (" + c + ")" : ""; },
    overrides: function () { return Object.assign({}, overrides); },

    // Local storage first; a page with none takes the saved preferences.
    load: function () {
      var stored = QEL.store.getJSON(STORE_KEY);
      if (stored && typeof stored === "object") overrides = fromPrefs(stored);
      QEL.keymap.refreshHints();
    },
    adoptPrefs: function (prefs) {
      if (QEL.store.get(STORE_KEY) !== null) return;
      overrides = fromPrefs(prefs && prefs.keymap);
      QEL.keymap.refreshHints();
      QEL.emit("keymap");
    },

    // Titles of elements with data-action end with their combination.
    refreshHints: function () {
      document.querySelectorAll("[data-action]").forEach(function (el) {
        var id = el.dataset.action;
        if (!id) return;
        var base = el.dataset.i18nTitle ? QEL.t(el.dataset.i18nTitle) : el.dataset.baseTitle || el.title.replace(/ \(.*\)$/, "");
        el.dataset.baseTitle = base;
        el.title = base + QEL.keymap.hint(id);
      });
    },

    init: function () {
      document.addEventListener("keydown", dispatch(true), true);
      document.addEventListener("keydown", dispatch(false), false);
    },

    // The list of the settings dialog, with the recorder.
    renderList: function (container) {
      var msg = QEL.h("div", { class: "keymap-msg", role: "status" });
      var list = QEL.h("div", { class: "keymap-list" });
      var restore = QEL.h("button", { type: "button", class: "btn", text: QEL.t("keymap.restoreDefaults") });

      function say(text, isError) {
        msg.textContent = text || "";
        msg.classList.toggle("error", !!isError);
      }

      function stopRecording() {
        var id = recording;
        recording = null;
        draw();
        var again = id && list.querySelector('.keymap-combo[data-id="' + id + '"]');
        if (again && list.contains(document.activeElement) === false && document.activeElement === document.body) again.focus();
      }

      // Redrawing removes the focused button; that is not leaving the list.
      var redrawing = false;
      function draw() {
        redrawing = true;
        list.textContent = "";
        CATEGORIES.forEach(function (cat) {
          list.appendChild(QEL.h("div", { class: "keymap-cat" }, QEL.t("keymap.cat." + cat)));
          ACTIONS.forEach(function (a) {
            if (a.cat !== cat) return;
            var combo = comboFor(a);
            var isRec = recording === a.id;
            var btn = QEL.h("button", {
              type: "button",
              class: "keymap-combo" + (isRec ? " recording" : combo ? "" : " unset"),
              dataset: { id: a.id },
              "aria-label": QEL.t("keymap.actions." + a.id),
            }, isRec ? QEL.t("keymap.recording") : combo || QEL.t("keymap.unset"));
            btn.addEventListener("click", function () {
              recording = recording === a.id ? null : a.id;
              say("");
              draw();
              var again = list.querySelector('.keymap-combo[data-id="' + a.id + '"]');
              if (again) again.focus();
            });
            var reset = QEL.h("button", { type: "button", class: "btn ghost small keymap-reset" }, QEL.t("keymap.reset"));
            reset.style.visibility = combo !== a.def ? "visible" : "hidden";
            reset.addEventListener("click", function () {
              setCombo(a.id, a.def);
              recording = null;
              say(QEL.t("keymap.updated"));
              draw();
            });
            list.appendChild(QEL.h("div", { class: "keymap-row" },
              QEL.h("span", { class: "keymap-label" }, QEL.t("keymap.actions." + a.id)), btn, reset));
          });
        });
        redrawing = false;
      }

      // While recording, every key press belongs to the recorder.
      function onKey(e) {
        if (!recording || !list.isConnected) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        if (e.key === "Escape") { stopRecording(); return; }
        if (e.key === "Backspace" || e.key === "Delete") {
          setCombo(recording, "");
          say(QEL.t("keymap.updated"));
          stopRecording();
          return;
        }
        var combo = comboOf(e);
        if (!combo) return;
        var hasMod = e.ctrlKey || e.metaKey || e.altKey;
        if (!hasMod && !/^F([1-9]|1[0-2])$/.test(combo.replace(/^Shift\+/, ""))) {
          say(QEL.t("keymap.needModifier"), true);
          return;
        }
        var taken = ACTIONS.filter(function (a) { return a.id !== recording && comboFor(a) === combo; })[0];
        if (taken) {
          say(QEL.t("keymap.inUse", { combo: combo, action: QEL.t("keymap.actions." + taken.id) }), true);
          return;
        }
        setCombo(recording, combo);
        say(QEL.t("keymap.updated"));
        stopRecording();
      }
      window.addEventListener("keydown", onKey, true);
      list.addEventListener("focusout", function (e) {
        if (recording && !redrawing && !list.contains(e.relatedTarget)) stopRecording();
      });
      restore.addEventListener("click", function () {
        overrides = {};
        recording = null;
        persist();
        say(QEL.t("keymap.restored"));
        draw();
      });

      draw();
      container.appendChild(list);
      container.appendChild(QEL.h("div", { class: "field-row", style: "justify-content: space-between; margin-top: 8px" }, msg, restore));
      return {
        dispose: function () { window.removeEventListener("keydown", onKey, true); recording = null; },
      };
    },
  };
})();
