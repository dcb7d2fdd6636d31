"use strict";
// A drawn diagram of the open document as a PNG, from the context menu of
// the editor pane (the document as a PDF is docs-print.js's).
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  var h = QEL.h;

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

  QEL.docExport = { diagramMenu: diagramMenu };
})();
