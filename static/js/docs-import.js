"use strict";
// Importing into a folder of the document tree (its context menu): Markdown
// files, every Markdown file of a chosen folder, Word files or PDF files.
// Each file goes in its own request, one after another, into the folder
// clicked; the replies are counted into one summary and the first imported
// document opens.
(function () {
  if (window.QEL_SETTINGS_PAGE || !QEL.docs) return;
  var t = function (key, vars) { return QEL.t("docImport." + key, vars); };
  var h = QEL.h;

  var KINDS = {
    markdown: { route: "/api/import", accept: ".md,.markdown,text/markdown", multiple: true },
    folder: { route: "/api/import", folder: true },
    word: { route: "/api/import/word", accept: ".docx,application/vnd.openxmlformats-officedocument.wordprocessingml.document", multiple: true },
    pdf: { route: "/api/import/pdf", accept: ".pdf,application/pdf", multiple: true },
  };

  function isMarkdown(name) { return /\.(md|markdown)$/i.test(name); }

  // The Markdown files of a chosen folder, none below a name that begins
  // with ".", in the order of their paths inside the folder; each goes to
  // the sub-folder it has there (the chosen folder's own name left out).
  function folderItems(files) {
    var out = [];
    Array.prototype.forEach.call(files || [], function (f) {
      var segs = String(f.webkitRelativePath || f.name).split("/").filter(Boolean);
      if (segs.length > 1) segs = segs.slice(1);
      if (!isMarkdown(f.name) || segs.some(function (s) { return s[0] === "."; })) return;
      out.push({ file: f, rel: segs.join("/"), sub: segs.slice(0, -1).join("/") });
    });
    out.sort(function (a, b) { return a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0; });
    return out;
  }

  function pick(kind) {
    var k = KINDS[kind];
    return new Promise(function (resolve) {
      var input = h("input", { type: "file", hidden: true, accept: k.accept || null, multiple: k.multiple || k.folder ? true : null });
      if (k.folder) input.webkitdirectory = true;
      input.addEventListener("change", function () {
        var files = Array.prototype.slice.call(input.files || []);
        input.remove();
        resolve(files);
      });
      input.addEventListener("cancel", function () { input.remove(); resolve([]); });
      document.body.appendChild(input);
      input.click();
    });
  }

  function emptySummary() {
    return { total: 0, created: 0, updated: 0, unchanged: 0, images: 0, files: 0, sheets: 0, problems: [], docs: [], changed: [] };
  }

  function count(sum, name, r) {
    if (!r.ok) {
      sum.problems.push({ name: name, reason: r.error });
      return;
    }
    var d = r.data || {};
    if (d.action === "updated") sum.updated++;
    else if (d.action === "unchanged") sum.unchanged++;
    else sum.created++;
    sum.images += Number(d.images) || 0;
    sum.files += Number(d.files) || 0;
    sum.sheets += Number(d.sheets) || 0;
    (Array.isArray(d.failures) ? d.failures : []).forEach(function (f) {
      sum.problems.push({ name: String((f && f.url) || name), reason: String((f && f.reason) || "") });
    });
    if (d.doc_path) {
      sum.docs.push(d.doc_path);
      if (d.action === "updated") sum.changed.push(d.doc_path);
    }
  }

  // "3 new · 1 updated · 4 images ..." with the parts that are not zero.
  function summaryText(sum) {
    var parts = [];
    [["created", sum.created], ["updated", sum.updated], ["unchanged", sum.unchanged], ["images", sum.images],
      ["files", sum.files], ["sheets", sum.sheets]].forEach(function (p) {
      if (p[1]) parts.push(t("count." + p[0], { count: p[1] }));
    });
    var done = sum.created + sum.updated + sum.unchanged;
    var head = t("done", { done: done, count: sum.total });
    return parts.length ? t("withParts", { head: head, parts: parts.join(" · ") }) : head;
  }

  function showSummary(sum) {
    var text = summaryText(sum);
    if (!sum.problems.length) {
      QEL.toast(text);
      return;
    }
    showProblems(text, t("problems", { count: sum.problems.length }), sum.problems);
  }

  // The import's result dialog: its summary line, the head of the list and
  // the list of problems ({name, reason}).
  function showProblems(text, head, problems) {
    var list = h("ul", { class: "import-problems" });
    problems.forEach(function (p) {
      list.appendChild(h("li", null, h("span", { class: "import-problem-name" }, p.name), h("span", { class: "import-problem-reason" }, p.reason)));
    });
    var dlg = QEL.$("dlgImport");
    if (!dlg) {
      dlg = h("dialog", { id: "dlgImport", class: "dialog import-dialog" });
      document.body.appendChild(dlg);
    }
    dlg.textContent = "";
    var ok = h("button", { type: "submit", class: "primary", value: "ok" }, QEL.t("common.ok"));
    dlg.appendChild(h("form", { method: "dialog" },
      h("div", { class: "dialog-head" }, h("h3", { class: "dialog-title" }, t("title"))),
      h("div", { class: "dialog-body" },
        h("p", { class: "import-summary" }, text),
        h("p", { class: "import-problems-head" }, head),
        list),
      h("div", { class: "dialog-actions" }, ok)));
    QEL.dialog.open(dlg, { focus: ok });
  }

  // Sends the items ({file, sub}) one after another into `folder`, then
  // shows what came of them and opens the first imported document.
  function run(folder, items, route) {
    if (!items.length) {
      QEL.toast(t("nothing"));
      return Promise.resolve(null);
    }
    var sum = emptySummary();
    sum.total = items.length;
    var note = QEL.toast(t("progress", { done: 0, total: items.length }), { timeout: 24 * 3600 * 1000 });
    var step = function (i) {
      if (note) note.textContent = t("progress", { done: i, total: items.length });
    };
    return QEL.docEditor.flush().then(function () {
      return items.reduce(function (p, it, i) {
        return p.then(function () {
          step(i);
          var fields = { dst_dir: folder };
          if (it.sub) fields.sub_dir = it.sub;
          return QEL.docEditor.upload(route, it.file, it.file.name, fields);
        }).then(function (r) { count(sum, it.file.name, r); });
      }, Promise.resolve());
    }).then(function () {
      if (note) note.remove();
      // The open document, when an import wrote over it, shows the new
      // text; not while it holds changes of its own (typed during the
      // import, or a save that failed), which are newer.
      var open = QEL.docEditor.currentPath();
      var first = sum.docs[0];
      var reload = open && sum.changed.indexOf(open) >= 0 && !QEL.docEditor.dirty() ? QEL.docEditor.reload(open) : Promise.resolve();
      if (first) QEL.docs.reveal(first);
      return reload.then(function () { return QEL.docs.loadTree(); }).then(function () {
        QEL.docs.reload();
        showSummary(sum);
        if (first) return QEL.docs.open(first);
      }).then(function () { return sum; });
    });
  }

  function start(kind, folder) {
    return pick(kind).then(function (files) {
      var items = KINDS[kind].folder ? folderItems(files) : files.map(function (f) { return { file: f, sub: "" }; });
      if (!files.length) return null;
      return run(folder, items, KINDS[kind].route);
    });
  }

  // The import entries of a folder's context menu.
  function menuEntries(folder) {
    return [
      { label: t("markdown"), onClick: function () { start("markdown", folder); } },
      { label: t("folder"), onClick: function () { start("folder", folder); } },
      { label: t("word"), onClick: function () { start("word", folder); } },
      { label: t("pdf"), onClick: function () { start("pdf", folder); } },
    ];
  }

  QEL.docImport = { menuEntries: menuEntries, start: start, run: run, folderItems: folderItems, showProblems: showProblems };
})();
