"use strict";
// Pictures and prints of the open document: the document as a PDF and a
// drawn diagram as a PNG, from the editor pane's bar and context menu.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  var h = QEL.h;

  // ---- Export to PDF ------------------------------------------------------------
  //
  // In the desktop window the shell prints the document itself, with no
  // dialog but its own save dialog: the page sends one whole HTML text
  // whose sheets and fonts it loads from /static/. Elsewhere the browser
  // prints the page (print.css keeps only the document).

  function escapeText(s) {
    return String(s).replace(/[&<>"]/g, function (c) { return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" }[c]; });
  }

  // The page's sheets, its packaged fonts among them, by their /static/
  // paths, and the document font the user chose.
  function printHTML(title, body) {
    var lang = /[\u3400-\u9fff]/.test(title + body) ? "zh-CN" : "en-US";
    var sheets = ["/static/css/style.css", "/static/css/print.css"];
    document.querySelectorAll('link[rel="stylesheet"][href^="/static/vendor/"][href$="/fonts.css"]').forEach(function (l) {
      sheets.push(l.getAttribute("href"));
    });
    var font = document.documentElement.dataset.font;
    return "<!doctype html><html lang=\"" + lang + "\"" + (font ? " data-font=\"" + escapeText(font) + "\"" : "") +
      "><head><meta charset=\"utf-8\"><title>" + escapeText(title) + "</title>" +
      sheets.map(function (href) { return "<link rel=\"stylesheet\" href=\"" + escapeText(href) + "\">"; }).join("") +
      "</head><body class=\"print-doc\"><article class=\"markdown-body\">" + body + "</article></body></html>";
  }

  function exportPDF() {
    var ed = QEL.docEditor, path = ed.boundPath();
    if (!path) return;
    var title = QEL.docs.display(ed.currentPath());
    if (!QEL.state.desktop) { ed.flush().then(function () { window.print(); }); return; }
    Promise.all([ed.flush(), ed.loadMarkdown()]).then(function () {
      var text = ed.text(path);
      var body = text == null ? null : ed.renderHTML(text);
      if (body == null) throw new Error("markdown");
      return QEL.api("POST", "/api/desktop/export-pdf", { name: title, html: printHTML(title, body) });
    }).then(function (r) {
      var d = r.data || {};
      if (d.status === "saved") QEL.toast(t("pdfSaved", { path: d.path }));
      else if (d.status === "failed" || !r.ok) QEL.toast(t("pdfFailed", { error: d.error || r.error || "" }), { kind: "error" });
    }).catch(function (e) {
      QEL.toast(t("pdfFailed", { error: e && e.message ? e.message : String(e) }), { kind: "error" });
    });
  }

  // ---- A diagram as a picture ----------------------------------------------------
  //
  // The context menu of a drawn diagram saves it as a PNG: through the
  // shell's save dialog in the desktop window, else as a download.

  function diagramPNG(svg) {
    var box = svg.getBoundingClientRect(), scale = 2;
    var text = new XMLSerializer().serializeToString(svg);
    return new Promise(function (resolve, reject) {
      var img = new Image();
      img.onload = function () {
        var c = document.createElement("canvas");
        c.width = Math.max(1, Math.round(box.width * scale));
        c.height = Math.max(1, Math.round(box.height * scale));
        var g = c.getContext("2d");
        g.fillStyle = "#ffffff";
        g.fillRect(0, 0, c.width, c.height);
        g.drawImage(img, 0, 0, c.width, c.height);
        resolve({ svg: text, png: c.toDataURL("image/png") });
      };
      img.onerror = function () { reject(new Error("diagram")); };
      img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(text);
    });
  }

  function exportDiagram(svg) {
    var name = QEL.docs.display(QEL.docEditor.currentPath()).split("/").pop() + "-diagram";
    diagramPNG(svg).then(function (pic) {
      if (!QEL.state.desktop) {
        var a = h("a", { href: pic.png, download: name + ".png" });
        document.body.appendChild(a);
        a.click();
        a.remove();
        return;
      }
      return QEL.api("POST", "/api/desktop/dialog/save-diagram", { filename: name + ".png", text: pic.svg, png: pic.png })
        .then(function (r) {
          var status = r.data && r.data.status;
          if (status === "saved") QEL.toast(t("diagramSaved"));
          else if (status !== "cancelled") QEL.toast(t("diagramFailed"), { kind: "error" });
        });
    }).catch(function () { QEL.toast(t("diagramFailed"), { kind: "error" }); });
  }

  function diagramMenu(e) {
    var svg = e.target.closest && e.target.closest(".diagram svg, code.language-mermaid svg");
    if (!svg) return;
    e.preventDefault();
    var at = h("span", { class: "menu-point", "aria-hidden": "true" });
    at.style.left = e.clientX + "px";
    at.style.top = e.clientY + "px";
    document.body.appendChild(at);
    QEL.menu.open(at, [{ label: t("exportDiagram"), onClick: function () { exportDiagram(svg); } }],
      { onClose: function () { at.remove(); } });
  }

  QEL.docExport = { pdf: exportPDF, diagramMenu: diagramMenu };
})();
