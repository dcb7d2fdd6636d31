"use strict";
// Pasting and attaching in the document editor: a pasted or dropped image
// goes into the source editor as a placeholder that becomes the image's
// link once POST /api/upload has stored it; a file chosen with the bar's
// button or dropped goes in as an image, or as a link named after the
// stored file (POST /api/upload/file), in the document it was attached to.
//
//   QEL.docUploads.upload(route, file, name, fields)   the reply as QEL.api gives it
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var h = QEL.h;
  // The editor pane's state, and what tells it of a change.
  var P = null, changed = null;

  function imageOf(list) {
    for (var i = 0; list && i < list.length; i++) {
      if (list[i] && /^image\//.test(list[i].type)) return list[i];
    }
    return null;
  }

  // Posts `file` as the form field "file" with `fields` beside it; the
  // reply as QEL.api gives it.
  function upload(route, file, name, fields) {
    var form = new FormData();
    form.append("file", file, name || file.name || "pasted.png");
    Object.keys(fields || {}).forEach(function (k) { form.append(k, fields[k]); });
    return window.fetch(route, { method: "POST", body: form, credentials: "same-origin" }).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        return { ok: res.ok, status: res.status, data: data, error: data.error || QEL.t("common.requestFailed", { status: res.status }) };
      });
    }, function () { return { ok: false, status: 0, data: {}, error: QEL.t("common.networkError") }; });
  }

  // The placeholder stands at the cursor while the image travels; it becomes
  // the image's link, or the failure mark.
  function insertUploading(view, file) {
    var mark = "⏳上传中#" + Date.now() + "#";
    var at = view.state.selection.main;
    view.dispatch({ changes: { from: at.from, to: at.to, insert: mark }, selection: { anchor: at.from + mark.length } });
    var b = P.bound;
    return upload("/api/upload", file, file.name || "pasted.png").then(function (r) {
      if (!b || P.bound !== b || b.editor !== "cm") return;
      var text = P.cm.state.doc.toString();
      var i = text.indexOf(mark);
      if (i < 0) return;
      var repl = r.ok ? "![](" + r.data.url + ")" : "![上传失败]()";
      P.cm.dispatch({ changes: { from: i, to: i + mark.length, insert: repl } });
      if (!r.ok) QEL.toast(r.error, { kind: "error" });
    });
  }

  function pasteIntoSource(e, view) {
    var file = imageOf(e.clipboardData && e.clipboardData.files);
    if (!file) return false;
    e.preventDefault();
    insertUploading(view, file);
    return true;
  }

  function dropIntoSource(e, view) {
    var files = e.dataTransfer && e.dataTransfer.files;
    if (!files || !files.length) return false;
    e.preventDefault();
    var pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
    if (pos != null) view.dispatch({ selection: { anchor: pos } });
    Array.prototype.forEach.call(files, function (f) { attach(f); });
    return true;
  }

  function uploadFromVditor(files) {
    var file = imageOf(files) || (files && files[0]);
    if (file) attach(file);
    return null;
  }

  // A chosen or dropped file: an image goes in as an image, anything else
  // as a link named after the stored file.
  function attach(file) {
    var b = P.bound;
    if (!b) return Promise.resolve();
    var image = /^image\//.test(file.type);
    if (image && b.editor === "cm") return insertUploading(P.cm, file);
    return upload(image ? "/api/upload" : "/api/upload/file", file, file.name).then(function (r) {
      if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
      var text = image ? "![](" + r.data.url + ")" : "[" + (r.data.name || file.name) + "](" + r.data.url + ")";
      // The link goes into the document it was attached to, or nowhere.
      if (P.bound === b) insertText(text);
    });
  }

  function insertText(text) {
    var b = P.bound;
    if (!b) return;
    if (b.editor === "vditor") { P.vditor.insertValue(text); changed("vditor"); return; }
    var at = P.cm.state.selection.main;
    P.cm.dispatch({ changes: { from: at.from, to: at.to, insert: text }, selection: { anchor: at.from + text.length } });
    P.cm.focus();
  }

  function pickAttachment() {
    if (!P.bound) return;
    var input = h("input", { type: "file", hidden: true });
    input.addEventListener("change", function () {
      if (input.files && input.files[0]) attach(input.files[0]);
      input.remove();
    });
    document.body.appendChild(input);
    input.click();
  }

  QEL.docUploads = {
    bind: function (state, elements, hooks) { P = state; changed = hooks.changed; },
    upload: upload,
    pasteIntoSource: pasteIntoSource,
    dropIntoSource: dropIntoSource,
    uploadFromVditor: uploadFromVditor,
    pickAttachment: pickAttachment,
  };
})();
