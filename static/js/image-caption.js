"use strict";
// The caption panel of the document editor: the pictures of the open
// document (its attachment images) are listed in the side panel; a click on
// one, or a double click on a picture in the editor, opens its caption: the
// text the vision model made (or the one the user wrote) and where it came
// from, with a field to write one's own and a button to have it made again.
// Either change sends the documents that show the picture back for new
// summaries and vectors; the panel says how many.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var h = QEL.h;
  var t = function (key, vars) { return QEL.t("caption." + key, vars); };
  var IMAGE_REF = /!\[[^\]]*\]\(([^)]*)\)/g;

  // The address of a Markdown target: "<...>" taken whole, else up to the
  // first blank (a title after it is dropped).
  function urlOfTarget(target) {
    target = target.trim();
    if (target.charAt(0) === "<") {
      var close = target.indexOf(">", 1);
      if (close > 0) return target.slice(1, close);
    }
    return target.split(/[ \t]/)[0];
  }

  // The attachment pictures of a text, each once, in order.
  function picturesOf(text) {
    var out = [], seen = {}, m;
    IMAGE_REF.lastIndex = 0;
    while ((m = IMAGE_REF.exec(text || ""))) {
      var url = urlOfTarget(m[1]);
      if (url.indexOf("/attachments/") !== 0 || seen[url]) continue;
      seen[url] = true;
      out.push(url);
    }
    return out;
  }

  function fileName(url) {
    var path = url.split(/[?#]/)[0];
    try { path = decodeURIComponent(path); } catch (e) { /* shown as written */ }
    return path.slice(path.lastIndexOf("/") + 1);
  }

  // ---- The dialog -------------------------------------------------------------------

  var D = null; // its parts, made on first use
  var current = ""; // the picture shown

  function build() {
    var dlg = h("dialog", { id: "dlgCaption", class: "dialog caption-dialog", "aria-labelledby": "captionTitle" });
    D = {
      dlg: dlg,
      img: h("img", { class: "caption-image", alt: "", width: "480", height: "200" }),
      name: h("div", { class: "caption-name" }),
      source: h("div", { class: "caption-source", id: "captionSource" }),
      text: h("textarea", { class: "field caption-text", id: "captionText", rows: "6", "aria-label": t("label") }),
      status: h("div", { class: "caption-status", id: "captionStatus", role: "status" }),
      error: h("div", { class: "dialog-error", id: "captionError", role: "alert" }),
      redo: h("button", { type: "button", class: "btn", id: "captionRedo" }, t("redo")),
      cancel: h("button", { type: "button", class: "btn ghost", id: "captionCancel" }, t("close")),
      save: h("button", { type: "button", class: "btn primary", id: "captionSave" }, t("save")),
    };
    D.text.placeholder = t("placeholder");
    dlg.appendChild(h("div", { class: "dialog-head" }, h("h3", { class: "dialog-title", id: "captionTitle" }, t("title"))));
    dlg.appendChild(h("div", { class: "dialog-body caption-body" },
      h("div", { class: "caption-figure" }, D.img), D.name, D.source, D.text, D.status, D.error));
    dlg.appendChild(h("div", { class: "dialog-actions" }, D.redo, h("span", { class: "caption-spacer" }), D.cancel, D.save));
    D.cancel.addEventListener("click", function () { QEL.dialog.close(dlg); });
    D.save.addEventListener("click", save);
    D.redo.addEventListener("click", redo);
    D.text.addEventListener("input", function () { D.error.textContent = ""; });
    D.text.addEventListener("keydown", function (e) {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.isComposing) {
        e.preventDefault();
        save();
      }
    });
    document.body.appendChild(dlg);
  }

  function busy(on, which) {
    D.save.disabled = D.redo.disabled = D.text.disabled = on;
    D.redo.textContent = on && which === "redo" ? t("redoing") : t("redo");
    D.save.textContent = on && which === "save" ? t("saving") : t("save");
  }

  function showInfo(info) {
    D.text.value = info.caption || "";
    if (!info.cached) D.source.textContent = t("none");
    else if (info.source === "manual") D.source.textContent = t("manual");
    else D.source.textContent = info.model ? t("autoBy", { model: info.model }) : t("auto");
    D.source.dataset.source = info.cached ? info.source || "auto" : "";
  }

  function loadInfo(url) {
    D.source.textContent = t("loading");
    D.source.dataset.source = "";
    return QEL.api("GET", "/api/image/caption?" + new URLSearchParams({ src: url })).then(function (r) {
      if (url !== current) return;
      if (!r.ok) {
        D.source.textContent = "";
        D.error.textContent = r.error;
        return;
      }
      showInfo(r.data);
    });
  }

  function reindexed(count) {
    D.status.textContent = count > 0 ? t("reindexed", { count: count }) : t("reindexedNone");
  }

  function save() {
    var url = current, text = D.text.value;
    if (!text.trim()) {
      D.error.textContent = t("empty");
      D.text.focus();
      return;
    }
    busy(true, "save");
    D.error.textContent = "";
    QEL.api("POST", "/api/image/caption", { src: url, caption: text }).then(function (r) {
      if (url !== current) return;
      busy(false);
      if (!r.ok) { D.error.textContent = r.error; return; }
      QEL.toast(t("saved"));
      showInfo({ caption: text.trim(), source: "manual", pinned: true, cached: true });
      reindexed(r.data.reindexed || 0);
    });
  }

  function redo() {
    var url = current;
    busy(true, "redo");
    D.error.textContent = "";
    D.status.textContent = "";
    QEL.api("POST", "/api/image/reocr", { src: url }).then(function (r) {
      if (url !== current) return;
      busy(false);
      if (!r.ok) {
        D.error.textContent = r.error;
        // No model can read pictures yet: the way to choose one.
        if (r.data.code === "ai_config_required") {
          var go = h("button", { type: "button", class: "btn small", id: "captionSettings" }, t("openSettings"));
          go.addEventListener("click", function () { QEL.dialog.close(D.dlg); QEL.settings.open("ai"); });
          D.error.appendChild(h("div", { class: "caption-error-actions" }, go));
        }
        return;
      }
      if (!r.data.caption) {
        D.status.textContent = t("redoEmpty");
        return;
      }
      reindexed(r.data.reindexed || 0);
      loadInfo(url);
    });
  }

  // Opens the caption of the picture at `url` ("/attachments/...").
  function open(url) {
    if (!D) build();
    current = url;
    D.img.src = url;
    D.img.alt = fileName(url);
    D.name.textContent = fileName(url);
    D.text.value = "";
    D.status.textContent = "";
    D.error.textContent = "";
    busy(false);
    QEL.dialog.open(D.dlg, { focus: D.text, onClose: function () { current = ""; } });
    loadInfo(url);
  }

  // ---- The side panel and the editor ----------------------------------------------

  // The list last given to the side panel, and the pictures it shows.
  var shown = { key: "", list: null };

  function fill(list, pictures) {
    list.textContent = "";
    pictures.forEach(function (url) {
      var b = h("button", { type: "button", class: "side-item caption-item", title: t("open"), dataset: { src: url } },
        h("img", { class: "caption-thumb", src: url, alt: "", width: "32", height: "32", loading: "lazy" }),
        h("span", { class: "side-item-text" }, h("span", { class: "side-item-title" }, fileName(url))));
      b.addEventListener("click", function () { open(url); });
      list.appendChild(b);
    });
  }

  QEL.docEditor.addInfoSection(function (path, doc) {
    var pictures = doc ? picturesOf(doc.content) : [];
    shown = { key: pictures.join("\n"), list: null };
    if (!pictures.length) return null;
    shown.list = h("div", { class: "caption-list" });
    fill(shown.list, pictures);
    return { title: t("pictures"), body: shown.list };
  });

  // A saved text may show other pictures: the list follows (in place, so
  // that nothing else in the panel loses its focus or what is typed).
  QEL.on("doc-saved", function (e) {
    if (!e || e.path !== QEL.docEditor.currentPath()) return;
    var doc = QEL.docEditor.state.doc;
    var pictures = doc ? picturesOf(doc.content) : [];
    var key = pictures.join("\n");
    if (key === shown.key) return;
    if (pictures.length && shown.list && shown.list.isConnected) {
      fill(shown.list, pictures);
      shown.key = key;
      return;
    }
    QEL.docEditor.refreshInfo();
  });

  document.addEventListener("dblclick", function (e) {
    var img = e.target instanceof HTMLImageElement ? e.target : null;
    if (!img || !img.closest("#docPane .doc-editors")) return;
    var u;
    try { u = new URL(img.getAttribute("src") || "", location.href); } catch (err) { return; }
    if (u.origin !== location.origin || u.pathname.indexOf("/attachments/") !== 0) return;
    e.preventDefault();
    open(u.pathname + u.search);
  });

  QEL.imageCaption = { open: open, picturesOf: picturesOf };
})();
