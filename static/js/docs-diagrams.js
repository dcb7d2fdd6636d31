"use strict";
// The document editor's diagrams. Both views draw Mermaid diagrams here:
// the packed Mermaid, loaded with the first diagram shown, in its strict
// mode and with plain SVG text for labels (no HTML inside a drawing),
// coloured from the theme's properties; its SVG passes DOMPurify's SVG
// profile. Vditor draws through the global `mermaid` once it finds its
// script on the page: it is given the stand-in below, so the rich editor
// draws what the preview draws.
//
//   QEL.docDiagrams.drawDiagram(src, {print})   one diagram's drawing as HTML
//   QEL.docDiagrams.drawDiagrams(root)   the Mermaid code blocks below root
//   QEL.docDiagrams.shareDiagrams()      before Vditor starts
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  var h = QEL.h;
  var loadVendor = QEL.docVendor.load;

  // (A drawing shown and its print drawing make two.)
  var DIAGRAM_CACHE = 128;
  var diagrams = {
    lib: null,            // the promise of Mermaid itself
    queue: Promise.resolve(),
    cache: new Map(),     // colours + "\n" + source -> sanitized SVG or error box
    n: 0,
    tag: "qeld" + Math.random().toString(36).slice(2, 8),
  };
  var mermaidStandIn = {
    initialize: function () {},
    render: function (id, text) { return drawDiagram(text).then(function (html) { return { svg: html }; }); },
  };

  function loadMermaid() {
    if (!diagrams.lib) {
      diagrams.lib = loadVendor(["mermaid"]).then(function () {
        var lib = window.mermaid;
        window.mermaid = mermaidStandIn;
        if (!lib || !lib.render) throw new Error("mermaid did not load");
        return lib;
      });
      diagrams.lib.catch(function () { diagrams.lib = null; });
    }
    return diagrams.lib;
  }

  // Vditor loads its own copy unless its script tag is there already.
  function shareDiagrams() {
    if (document.getElementById("vditorMermaidScript")) return;
    document.head.appendChild(h("script", { id: "vditorMermaidScript", type: "text/plain" }));
    window.mermaid = mermaidStandIn;
  }

  function diagramTheme() {
    return QEL.theme.current() + (document.documentElement.classList.contains("dark") ? ":dark" : "");
  }

  // The light theme's colours, which a print takes whatever the page shows.
  var printColours = null;
  function printColourSource() {
    if (!printColours || !printColours.isConnected) {
      printColours = h("div", { hidden: true, "aria-hidden": "true", dataset: { theme: "light" } });
      document.body.appendChild(printColours);
    }
    return printColours;
  }

  function diagramConfig(print) {
    var cs = getComputedStyle(print ? printColourSource() : document.documentElement);
    var v = function (name) { return cs.getPropertyValue(name).trim(); };
    var dark = !print && document.documentElement.classList.contains("dark");
    var font = v("--font-ui");
    return {
      startOnLoad: false,
      securityLevel: "strict",
      suppressErrorRendering: true,
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      // A timeline is laid out for the text column, not the whole window.
      gantt: { useWidth: 960 },
      fontFamily: font,
      theme: "base",
      themeVariables: {
        darkMode: dark,
        fontFamily: font,
        background: v("--bg"),
        primaryColor: v("--bg-soft"),
        primaryTextColor: v("--fg"),
        primaryBorderColor: v("--accent"),
        secondaryColor: v("--bg-elev"),
        tertiaryColor: v("--bg"),
        lineColor: v("--fg-muted"),
        textColor: v("--fg"),
        noteBkgColor: v("--bg-elev"),
        noteTextColor: v("--fg"),
        noteBorderColor: v("--border"),
        // Timelines: bars in the text's colours, the current one outlined
        // in the accent, finished ones greyed.
        sectionBkgColor: v("--bg-soft"),
        sectionBkgColor2: v("--bg-soft"),
        altSectionBkgColor: v("--bg"),
        gridColor: v("--border"),
        titleColor: v("--fg"),
        taskBkgColor: v("--bg-elev"),
        taskBorderColor: v("--fg-muted"),
        taskTextColor: v("--fg"),
        taskTextLightColor: v("--fg"),
        taskTextDarkColor: v("--fg"),
        taskTextOutsideColor: v("--fg"),
        taskTextClickableColor: v("--link"),
        activeTaskBkgColor: v("--bg-soft"),
        activeTaskBorderColor: v("--accent"),
        doneTaskBkgColor: v("--border"),
        doneTaskBorderColor: v("--fg-muted"),
        critBkgColor: v("--bg-elev"),
        critBorderColor: v("--danger"),
        todayLineColor: v("--danger"),
      },
    };
  }

  // The drawing of `src` in the current theme (or, for `print`, in print
  // colours) as HTML: the SVG, or a box with Mermaid's complaint and the
  // source. Never fails. Drawings are kept by their colours and source, so
  // a print from a page in the light theme takes the drawings shown.
  function drawDiagram(src, print) {
    src = src.replace(/\s+$/, "");
    var keyOf = function (config) { return JSON.stringify(config) + "\n" + src; };
    var hit = diagrams.cache.get(keyOf(diagramConfig(print)));
    if (hit !== undefined) return Promise.resolve(placed(hit));
    var job = diagrams.queue.then(function () {
      return loadMermaid().then(function (lib) {
        var config = diagramConfig(print), key = keyOf(config);
        if (diagrams.cache.has(key)) return diagrams.cache.get(key);
        var id = diagrams.tag + "-" + (++diagrams.n);
        lib.initialize(config);
        return lib.render(id, src).then(function (r) {
          return QEL.sanitize(r.svg, { USE_PROFILES: { svg: true, svgFilters: true } });
        }, function (e) {
          return diagramError(e && e.message ? e.message : String(e), src);
        }).then(function (html) {
          // What Mermaid may leave in the page after a failure (every
          // copy shown has ids of its own).
          ["d" + id, id].forEach(function (x) { var el = document.getElementById(x); if (el) el.remove(); });
          if (diagrams.cache.size >= DIAGRAM_CACHE) diagrams.cache.delete(diagrams.cache.keys().next().value);
          diagrams.cache.set(key, html);
          return html;
        });
      }, function (e) {
        return diagramError(e && e.message ? e.message : String(e), src);
      });
    });
    diagrams.queue = job.catch(function () {});
    if (!print) job.then(function () { drawForPrintLater(src); });
    return job.then(placed);
  }

  // A drawing shown in other colours than a print's gets its print drawing
  // made once the page is idle, so that printing the document draws nothing.
  var idle = window.requestIdleCallback || function (fn) { return setTimeout(fn, 1000); };
  function drawForPrintLater(src) {
    if (JSON.stringify(diagramConfig(true)) === JSON.stringify(diagramConfig(false))) return;
    idle(function () { drawDiagram(src, true); });
  }

  function diagramError(message, src) {
    return h("div", { class: "diagram-error" },
      h("div", { class: "diagram-error-text" }, t("diagramError")),
      h("pre", { class: "diagram-error-message" }, message),
      h("pre", null, h("code", null, src))).outerHTML;
  }

  // A copy of a drawing to show. A drawing may show twice at once (the
  // rich editor keeps its text while the preview shows): each copy gets ids
  // of its own, or the references inside one (arrow heads) would find the
  // other's.
  function placed(html) {
    if (html.indexOf(" id=") < 0) return html;
    var tpl = document.createElement("template");
    tpl.innerHTML = html;
    var suffix = "-" + (++diagrams.n), ids = {};
    tpl.content.querySelectorAll("[id]").forEach(function (el) { ids[el.id] = el.id + suffix; el.id += suffix; });
    var ref = function (v) {
      return v.replace(/url\(\s*(['"]?)#([^'")\s]+)\1\s*\)/g, function (m, q, id) { return ids[id] ? "url(#" + ids[id] + ")" : m; })
        .replace(/^#(.+)$/, function (m, id) { return ids[id] ? "#" + ids[id] : m; });
    };
    tpl.content.querySelectorAll("*").forEach(function (el) {
      for (var i = 0; i < el.attributes.length; i++) {
        var a = el.attributes[i];
        if (a.value.indexOf("#") >= 0 && a.name !== "id") { var v = ref(a.value); if (v !== a.value) el.setAttribute(a.name, v); }
      }
      if (el.localName === "style") {
        el.textContent = el.textContent.replace(/#([A-Za-z_][\w-]*)/g, function (m, id) { return ids[id] ? "#" + ids[id] : m; });
      }
    });
    return tpl.innerHTML;
  }

  // Fills `el` with the drawing of `src`; of drawings asked for one
  // element, the last one asked for stays.
  function drawInto(el, src, done) {
    var ask = el._drawing = (el._drawing || 0) + 1;
    return drawDiagram(src).then(function (html) {
      if (el._drawing !== ask) return;
      el.innerHTML = html;
      if (done) done();
    });
  }

  function drawBox(box) {
    drawInto(box, box._src, function () { box.classList.remove("pending"); });
  }

  // Draws the Mermaid code blocks below `root` (rendered Markdown).
  function drawDiagrams(root) {
    var codes = root.querySelectorAll("pre > code.language-mermaid");
    for (var i = 0; i < codes.length; i++) {
      var box = h("div", { class: "diagram pending" });
      box._src = codes[i].textContent;
      codes[i].parentNode.replaceWith(box);
      drawBox(box);
    }
  }

  // Another theme: every drawing shown in the editor pane (its elements
  // `els`: the preview and the rich editor) is drawn again in its colours.
  function redrawDiagrams(els) {
    if (!els.pane) return;
    els.preview.querySelectorAll(".diagram").forEach(drawBox);
    els.write.querySelectorAll(".vditor-ir__preview code.language-mermaid[data-processed]").forEach(function (code) {
      var node = code.closest("[data-type=code-block]");
      var source = node && node.querySelector(".vditor-ir__marker--pre code");
      if (source) drawInto(code, source.textContent);
    });
  }

  QEL.docDiagrams = {
    // (source, {print}) -> the promise of a diagram's drawing as HTML.
    drawDiagram: function (src, options) { return drawDiagram(src, !!(options && options.print)); },
    drawDiagrams: drawDiagrams,
    redrawDiagrams: redrawDiagrams,
    shareDiagrams: shareDiagrams,
    diagramTheme: diagramTheme,
  };
})();
