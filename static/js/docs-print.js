"use strict";
// Printing a document, to PDF in the desktop window or through the
// browser's own print elsewhere, as the preview shows it: the Markdown
// rendered and sanitised, each formula typeset once (KaTeX's drawing; its
// MathML copy left out), each diagram drawn here beforehand in print
// colours and put in as its sanitised SVG. The print document so needs no
// script: the desktop's print view runs none.
//
// In the desktop window the shell prints one whole HTML text with no
// dialog but its own save dialog; the text refers to its sheets and fonts
// by their /static/ paths. In a browser the same body goes into the page
// (#printDoc), which print.css shows alone while the browser prints.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  // How long the browser's print waits for the document's pictures and fonts.
  var PRINT_WAIT_MS = 8000;

  function escapeText(s) {
    return String(s).replace(/[&<>"]/g, function (c) { return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" }[c]; });
  }

  // The print document's body (sanitised HTML) for a Markdown text.
  function printBody(text) {
    var editor = QEL.docEditor;
    return editor.loadMarkdown().then(function () {
      var html = editor.renderHTML(text);
      if (html == null) throw new Error("markdown");
      var tpl = document.createElement("template");
      tpl.innerHTML = html;
      tpl.content.querySelectorAll(".katex-mathml").forEach(function (el) { el.remove(); });
      var codes = tpl.content.querySelectorAll("pre > code.language-mermaid");
      return Promise.all(Array.prototype.map.call(codes, function (code) {
        return editor.drawDiagram(code.textContent, { print: true }).then(function (drawing) {
          var box = tpl.content.ownerDocument.createElement("div");
          box.className = "diagram";
          box.innerHTML = drawing;
          // A PDF takes a shadow as a picture of its own: paper goes without.
          box.querySelectorAll("[filter]").forEach(function (el) { el.removeAttribute("filter"); });
          code.parentNode.replaceWith(box);
        });
      })).then(function () {
        return QEL.sanitize(tpl.innerHTML, { ADD_ATTR: ["target"], ADD_FORBID_CONTENTS: ["annotation"] });
      });
    });
  }

  // The style sheets of the print document: the page's own, KaTeX's (the
  // vendor copy) and the packaged fonts the page links.
  function printSheets() {
    return QEL.docEditor.loadVendor(["katex"]).then(function (katex) {
      var sheets = ["/static/css/style.css", "/static/css/print.css"];
      (katex && katex.files || []).forEach(function (f) { if (/\.css$/.test(f)) sheets.push("/static/vendor/" + f); });
      document.querySelectorAll('link[rel="stylesheet"][href^="/static/vendor/"][href$="/fonts.css"]').forEach(function (l) {
        sheets.push(l.getAttribute("href"));
      });
      return sheets;
    });
  }

  // The whole print document, in the document font the user chose.
  function printHTML(title, body, sheets) {
    var lang = /[\u3400-\u9fff]/.test(title + body) ? "zh-CN" : "en-US";
    var font = document.documentElement.dataset.font;
    return "<!doctype html><html lang=\"" + lang + "\"" + (font ? " data-font=\"" + escapeText(font) + "\"" : "") +
      "><head><meta charset=\"utf-8\"><title>" + escapeText(title) + "</title>" +
      sheets.map(function (href) { return "<link rel=\"stylesheet\" href=\"" + escapeText(href) + "\">"; }).join("") +
      "</head><body class=\"print-doc\"><article class=\"markdown-body\">" + body + "</article></body></html>";
  }

  function failed(e) {
    QEL.toast(t("pdfFailed", { error: e && e.message ? e.message : String(e) }), { kind: "error" });
  }

  function exportDesktop(title, text) {
    return Promise.all([printBody(text), printSheets()]).then(function (got) {
      return QEL.api("POST", "/api/desktop/export-pdf", { name: title, html: printHTML(title, got[0], got[1]) });
    }).then(function (r) {
      var d = r.data || {};
      if (d.status === "saved") QEL.toast(t("pdfSaved", { path: d.path }));
      else if (d.status === "failed" || !r.ok) failed({ message: d.error || r.error || "" });
    });
  }

  // Resolves once the pictures and fonts of `root` are there (or after
  // PRINT_WAIT_MS).
  function settled(root) {
    var waits = Array.prototype.map.call(root.querySelectorAll("img"), function (img) {
      if (img.complete) return Promise.resolve();
      return new Promise(function (resolve) {
        img.addEventListener("load", resolve, { once: true });
        img.addEventListener("error", resolve, { once: true });
      });
    });
    if (document.fonts && document.fonts.ready) waits.push(document.fonts.ready);
    return Promise.race([Promise.all(waits), new Promise(function (resolve) { setTimeout(resolve, PRINT_WAIT_MS); })]);
  }

  function printInPage(text) {
    return printBody(text).then(function (body) {
      var old = document.getElementById("printDoc");
      if (old) old.remove();
      // Black on white, whatever theme the page shows.
      var doc = QEL.h("div", { id: "printDoc", class: "print-doc", dataset: { theme: "light" } });
      doc.innerHTML = "<article class=\"markdown-body\">" + body + "</article>";
      document.body.appendChild(doc);
      document.documentElement.classList.add("printing-doc");
      var done = function () {
        window.removeEventListener("afterprint", done);
        document.documentElement.classList.remove("printing-doc");
        doc.remove();
      };
      return settled(doc).then(function () {
        window.addEventListener("afterprint", done);
        window.print();
      });
    });
  }

  // A press while the document opens prints it once it is open.
  var waiting = [];
  QEL.on("doc-opening-ended", function () {
    var w = waiting;
    waiting = [];
    w.forEach(function (resolve) { resolve(); });
  });
  function opened(editor) {
    if (editor.boundPath() || !editor.state.opening) return Promise.resolve();
    return new Promise(function (resolve) { waiting.push(resolve); });
  }

  // Prints the open document: the whole text the editor holds, saved first.
  function exportPDF() {
    var editor = QEL.docEditor, path = "";
    return opened(editor).then(function () {
      path = editor.boundPath();
      if (path) return editor.flush();
    }).then(function () {
      if (!path) return;
      var title = QEL.docs.display(path);
      var text = editor.text(path);
      if (text == null) return;
      return QEL.state.desktop ? exportDesktop(title, text) : printInPage(text);
    }).catch(failed);
  }

  QEL.docPrint = {
    exportPDF: exportPDF,
    // (text) -> the sanitised body of its print document.
    printBody: printBody,
  };
})();
