"use strict";
// The composer of the assistant's panel: the message box (its send key),
// the linked item, @-references, pictures (pasted, dropped or picked, each
// stored through POST /api/upload) and text files read in the page, the
// model picker over GET /api/chat/models with "auto" first, and the
// deep-thinking switch where the model that answers offers one.
//
// QEL.chatComposer.build(S, {persist, send}) makes it over the panel's
// state S (doc, refs, images, files, model, thinking, ctrlEnter, models)
// and returns {el, input, send (the button), refresh(), clear(),
// currentModel(), loadModels()}.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("chat." + key, vars); };
  var h = QEL.h;
  var FILE_MAX = 2 * 1024 * 1024;

  function linkLabel(link) {
    var m = /^(mindmap|whiteboard|sheet|sticky):(.*)$/.exec(link || "");
    if (m) return m[2].split("/").pop();
    return QEL.docs ? QEL.docs.fileTitle(link) : link;
  }

  function linkIcon(link) {
    var m = /^(mindmap|whiteboard|sheet|sticky):/.exec(link || "");
    return m ? m[1] : "file";
  }

  function build(S, hooks) {
    var els = {};
    function sendKey() { return S.ctrlEnter === false ? "Enter" : "Ctrl+Enter"; }

    // ---- The model picker ----------------------------------------------------------------

    // The list as configured now: read again each time the picker opens.
    function loadModels(again) {
      if (S.models && !again) return Promise.resolve(S.models);
      return QEL.api("GET", "/api/chat/models").then(function (r) {
        S.models = r.ok && Array.isArray(r.data.models) ? r.data.models : [];
        renderPicker();
        return S.models;
      });
    }

    // The entry that answers: the pinned one, else (automatic) the chat
    // slot's model, which the list names first.
    function currentModel() {
      var list = S.models || [];
      if (S.model) return list.filter(function (m) { return m.id === S.model; })[0] || null;
      return list[0] || null;
    }

    function renderPicker() {
      var pinned = S.model && (S.models || []).filter(function (m) { return m.id === S.model; })[0];
      els.modelLabel.textContent = S.model ? (pinned ? pinned.label : S.model) : t("auto");
      var m = currentModel();
      els.think.hidden = !(m && m.thinking);
    }

    function openPicker() {
      loadModels(true).then(function (list) {
        var entries = [{ label: t("auto"), hint: t("autoHint"), checked: !S.model, onClick: function () { pick(""); } }];
        list.forEach(function (m) {
          entries.push({ label: m.label || m.id, hint: [m.platform, m.key_fp].filter(Boolean).join(" · "), checked: S.model === m.id, onClick: function () { pick(m.id); } });
        });
        QEL.menu.open(els.picker, [{ heading: t("model") }].concat(entries));
      });
    }

    function pick(id) {
      S.model = id;
      renderPicker();
      hooks.persist();
    }

    // ---- The composer ---------------------------------------------------------------------

    function renderChips() {
      var box = els.chips;
      box.textContent = "";
      if (S.doc) {
        var un = h("button", { type: "button", class: "chat-chip-x", title: t("unlink"), "aria-label": t("unlink") }, QEL.icon("close"));
        un.addEventListener("click", function () { S.doc = ""; hooks.persist(); renderChips(); });
        box.appendChild(h("span", { class: "chat-chip linked", title: S.doc, dataset: { link: S.doc } },
          QEL.icon(linkIcon(S.doc)), h("span", { class: "chat-chip-label" }, linkLabel(S.doc)), un));
      }
      S.refs.forEach(function (r, i) {
        box.appendChild(chip(QEL.icon(linkIcon(r.link)), "@" + r.label, function () { S.refs.splice(i, 1); renderChips(); }, { link: r.link }));
      });
      S.images.forEach(function (u, i) {
        box.appendChild(chip(h("img", { class: "chat-chip-img", src: u, alt: "", width: "20", height: "20" }), QEL.baseName(u),
          function () { S.images.splice(i, 1); renderChips(); }, { image: u }));
      });
      S.files.forEach(function (f, i) {
        box.appendChild(chip(QEL.icon("paperclip"), f.name, function () { S.files.splice(i, 1); renderChips(); }, { file: f.name }));
      });
      box.hidden = !box.firstChild;
    }

    function chip(icon, label, remove, data) {
      var x = h("button", { type: "button", class: "chat-chip-x", title: t("remove"), "aria-label": t("remove") }, QEL.icon("close"));
      x.addEventListener("click", remove);
      return h("span", { class: "chat-chip", dataset: data }, icon, h("span", { class: "chat-chip-label" }, label), x);
    }

    function isTextFile(f) {
      if (/^text\//.test(f.type)) return true;
      return /\.(md|markdown|txt|csv|tsv|json|ya?ml|xml|html?|css|js|ts|py|c|h|cpp|go|rs|java|sh|log|ini|toml|sql)$/i.test(f.name);
    }

    function attach(fileList) {
      Array.prototype.forEach.call(fileList || [], function (f) {
        if (/^image\//.test(f.type)) {
          QEL.docEditor.upload("/api/upload", f, f.name || "pasted.png").then(function (r) {
            if (!r.ok || !r.data.url) { QEL.toast(t("uploadFailed", { error: r.error }), { kind: "error" }); return; }
            S.images.push(r.data.url);
            renderChips();
          });
        } else if (!isTextFile(f)) {
          QEL.toast(t("notText", { name: f.name }), { kind: "error" });
        } else if (f.size > FILE_MAX) {
          QEL.toast(t("fileTooLarge", { name: f.name, max: "2 MB" }), { kind: "error" });
        } else {
          f.text().then(function (content) {
            if (content.indexOf("\u0000") >= 0) { QEL.toast(t("notText", { name: f.name }), { kind: "error" }); return; }
            S.files.push({ name: f.name, content: content });
            renderChips();
          });
        }
      });
    }

    function autosize() {
      els.input.style.height = "auto";
      els.input.style.height = Math.min(els.input.scrollHeight, 200) + "px";
    }

    function placeholder() {
      els.input.placeholder = t("placeholder", { key: sendKey() });
    }

    // @-references: "@" at the start or after a space opens the list of
    // documents, folders and library items matching what follows it.
    var refState = { items: null, open: false, at: -1, index: 0, shown: [] };

    function refItems() {
      var out = [];
      if (QEL.docs) {
        (function walk(nodes) {
          (nodes || []).forEach(function (n) {
            out.push({ link: n.path, label: n.type === "dir" ? n.name : QEL.docs.fileTitle(n.path), where: QEL.docs.folderDisplay(n.path), icon: n.type === "dir" ? "folder" : "file" });
            walk(n.children);
          });
        })(QEL.docs.state.tree);
      }
      return Promise.all(["mindmap", "whiteboard", "sheet"].map(function (kind) {
        return QEL.api("GET", "/api/" + kind + "s").then(function (r) {
          var items = [];
          (function walk(nodes) {
            (nodes || []).forEach(function (n) {
              if (n.type === "dir") walk(n.children);
              else items.push({ link: kind + ":" + n.path, label: n.name, where: n.path.indexOf("/") > 0 ? n.path.slice(0, n.path.lastIndexOf("/")) : "", icon: kind });
            });
          })(r.ok ? r.data.tree : []);
          return items;
        });
      })).then(function (lists) { return out.concat.apply(out, lists); });
    }

    function refQuery() {
      var v = els.input.value, caret = els.input.selectionStart;
      var before = v.slice(0, caret);
      var m = /(^|\s)@([^\s@]*)$/.exec(before);
      return m ? { at: caret - m[2].length - 1, query: m[2] } : null;
    }

    function updateRefs() {
      var q = refQuery();
      if (!q) { closeRefs(); return; }
      refState.at = q.at;
      var ready = refState.items ? Promise.resolve(refState.items) : refItems().then(function (items) { refState.items = items; return items; });
      ready.then(function (items) {
        var cur = refQuery();
        if (!cur) return;
        var needle = cur.query.toLowerCase();
        refState.shown = items.filter(function (it) { return !needle || it.label.toLowerCase().indexOf(needle) >= 0; }).slice(0, 8);
        refState.index = 0;
        drawRefs();
      });
    }

    function drawRefs() {
      var box = els.refs;
      box.textContent = "";
      if (!refState.shown.length) box.appendChild(h("div", { class: "chat-refs-none" }, t("noMatch")));
      refState.shown.forEach(function (it, i) {
        var b = h("button", { type: "button", class: "menu-item chat-ref", role: "option", "aria-selected": String(i === refState.index), tabindex: "-1" },
          QEL.icon(it.icon), h("span", { class: "chat-ref-label" }, it.label), h("span", { class: "chat-ref-where" }, it.where));
        b.addEventListener("mousedown", function (e) { e.preventDefault(); chooseRef(it); });
        box.appendChild(b);
      });
      box.hidden = false;
      refState.open = true;
    }

    function closeRefs() {
      refState.open = false;
      els.refs.hidden = true;
    }

    function chooseRef(it) {
      var v = els.input.value, caret = els.input.selectionStart;
      var text = "@" + it.label + " ";
      els.input.value = v.slice(0, refState.at) + text + v.slice(caret);
      var pos = refState.at + text.length;
      els.input.setSelectionRange(pos, pos);
      if (!S.refs.some(function (r) { return r.link === it.link; })) S.refs.push({ link: it.link, label: it.label });
      closeRefs();
      renderChips();
      els.input.focus();
    }

    function onKey(e) {
      if (refState.open && refState.shown.length) {
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          var n = refState.shown.length;
          refState.index = (refState.index + (e.key === "ArrowDown" ? 1 : n - 1)) % n;
          drawRefs();
          return;
        }
        if ((e.key === "Enter" || e.key === "Tab") && !e.ctrlKey && !e.metaKey) {
          e.preventDefault();
          chooseRef(refState.shown[refState.index]);
          return;
        }
      }
      if (e.key === "Escape" && refState.open) { e.preventDefault(); e.stopPropagation(); closeRefs(); return; }
      if (e.key !== "Enter" || e.isComposing || e.keyCode === 229) return;
      var ctrl = e.ctrlKey || e.metaKey;
      var sends = S.ctrlEnter === false ? !ctrl && !e.shiftKey : ctrl;
      if (!sends) return;
      e.preventDefault();
      hooks.send();
    }

    // ---- The panel ------------------------------------------------------------------------

    var iconBtn = function (icon, key, onClick) {
      var b = h("button", { type: "button", class: "icon-btn", title: t(key), "aria-label": t(key) }, QEL.icon(icon));
      b.addEventListener("click", onClick);
      return b;
    };
    els.input = h("textarea", { class: "chat-input", rows: "1", spellcheck: "false", "aria-label": t("title") });
    els.input.addEventListener("keydown", onKey);
    els.input.addEventListener("input", function () { autosize(); updateRefs(); });
    els.input.addEventListener("blur", function () { setTimeout(closeRefs, 100); });
    els.input.addEventListener("paste", function (e) {
      var files = e.clipboardData && e.clipboardData.files;
      if (files && files.length) { e.preventDefault(); attach(files); }
    });
    els.fileInput = h("input", { type: "file", multiple: true, hidden: true, accept: "image/*,text/*,.md,.markdown,.txt,.csv,.json,.yaml,.yml" });
    els.fileInput.addEventListener("change", function () { attach(els.fileInput.files); els.fileInput.value = ""; });
    var attachBtn = iconBtn("paperclip", "attach", function () { els.fileInput.click(); });
    els.modelLabel = h("span", { class: "chat-model-label" });
    els.picker = h("button", { type: "button", class: "chat-picker", title: t("model"), "aria-haspopup": "menu" }, els.modelLabel, QEL.icon("chevron-down"));
    els.picker.addEventListener("click", openPicker);
    var thinkBox = h("input", { type: "checkbox" });
    thinkBox.addEventListener("change", function () { S.thinking = thinkBox.checked; });
    els.think = h("label", { class: "switch chat-think", hidden: true }, thinkBox, h("span", { class: "switch-track" }), h("span", null, t("thinking")));
    els.send = h("button", { type: "button", class: "btn primary chat-send" });
    els.send.addEventListener("click", function () { hooks.send(); });
    els.chips = h("div", { class: "chat-chips", hidden: true });
    els.refs = h("div", { class: "chat-refs", role: "listbox", hidden: true, "aria-label": t("refHint") });
    var el = h("div", { class: "chat-composer" }, els.refs, els.chips, els.input,
      h("div", { class: "chat-bar" }, attachBtn, els.picker, els.think, h("span", { class: "chat-bar-gap" }), els.send), els.fileInput);
    el.addEventListener("dragover", function (e) { e.preventDefault(); });
    el.addEventListener("drop", function (e) {
      if (e.dataTransfer && e.dataTransfer.files.length) { e.preventDefault(); attach(e.dataTransfer.files); }
    });

    function refresh() {
      placeholder();
      renderPicker();
      renderChips();
    }
    refresh();

    return {
      el: el,
      input: els.input,
      send: els.send,
      refresh: refresh,
      // Empties the box and the attachments after a send.
      clear: function () {
        els.input.value = "";
        S.images = [];
        S.files = [];
        S.refs = [];
        renderChips();
        autosize();
      },
      currentModel: currentModel,
      loadModels: loadModels,
    };
  }

  QEL.chatComposer = { build: build, linkLabel: linkLabel, linkIcon: linkIcon };
})();
