"use strict";
// Markdown as the editor shows it: marked with KaTeX, emphasis next to CJK
// text, [[wiki links]] and footnotes for the preview (renderHTML,
// sanitised), and the same wiki links drawn in Vditor's rich editor, whose
// Lute is taught them (it knows footnotes itself).
//
//   QEL.docMarkdown.loadMarkdown().then(function () {
//     var html = QEL.docMarkdown.renderHTML(text);   // null before marked is up
//   });
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var h = QEL.h;
  var loadVendor = QEL.docVendor.load;

  // marked with KaTeX, CJK emphasis and [[wiki links]], once.
  var markdownReady = null;
  function loadMarkdown() {
    if (markdownReady) return markdownReady;
    markdownReady = loadVendor(["katex", "marked-katex-extension", "marked-cjk-friendly"]).then(function () {
      if (!window.marked) return;
      var exts = [];
      if (window.markedKatex) exts.push(window.markedKatex({ throwOnError: false, nonStandard: true }));
      if (window.markedCjkFriendly) exts.push(window.markedCjkFriendly());
      exts.forEach(function (e) { window.marked.use(e); });
      window.marked.use({ extensions: [wikiLink, footnoteRef, footnoteDef] });
    }, function (e) { console.error(e); });
    return markdownReady;
  }

  var esc = function (s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;"); };

  // [[target]], [[target|label]] and [[target#heading]] become links that the
  // pane resolves to documents, in the preview and in the rich editor alike.
  var WIKI = /\[\[([^\[\]|\n]+?)(?:\|([^\[\]\n]+?))?\]\]/;
  var WIKI_AT = new RegExp("^" + WIKI.source);
  var wikiLink = {
    name: "wikilink",
    level: "inline",
    start: function (src) { var i = src.indexOf("[["); return i < 0 ? undefined : i; },
    tokenizer: function (src, tokens) {
      var m = WIKI_AT.exec(src);
      if (!m || !wikiHere(this.lexer, src, m[0], tokens)) return undefined;
      return { type: "wikilink", raw: m[0], target: m[1].trim(), label: (m[2] || m[1]).trim() };
    },
    renderer: function (token) {
      return '<a class="wikilink" href="' + esc(token.target) + '">' + esc(token.label) + "</a>";
    },
  };

  // Brackets that Markdown reads otherwise stay so: "[[x]]" where "[x]" is
  // a defined reference link (that link in brackets), inside a further
  // bracket ("[[[x]]]"), after "!" (an image's brackets), or opening a line
  // the way a reference definition does ("[[x]]: /url").
  function wikiHere(lexer, src, raw, tokens) {
    var prev = tokens && tokens.length ? tokens[tokens.length - 1] : null;
    var before = prev && prev.type !== "escape" ? prev.raw.slice(-1) : "";
    var after = src.charAt(raw.length);
    if (before === "[" || before === "!" || after === "]") return false;
    if (after === ":" && (!prev || before === "\n")) return false;
    var links = lexer && lexer.tokens && lexer.tokens.links;
    var label = raw.slice(2, -2).trim().replace(/\s+/g, " ").toLowerCase();
    return !(links && Object.prototype.hasOwnProperty.call(links, label));
  }

  // Footnotes: a reference [^label] and its definition "[^label]: text",
  // whose later paragraphs are indented by four blanks or a tab, as the Word
  // import writes them. The definition shows where it stands, its label
  // linked to the first reference; each reference links to its definition.
  // (The preview renders block by block: a definition with its indented
  // paragraphs is one block.)
  var NOTE_LABEL = "\\[\\^([^\\]\\s]+)\\]";
  var NOTE_REF = new RegExp("^" + NOTE_LABEL);
  var NOTE_DEF = new RegExp("^ {0,3}" + NOTE_LABEL + ":[ \\t]*([^\\n]*(?:\\n|$)(?:(?:[ \\t]*\\n)*(?: {4}|\\t)[^\\n]*(?:\\n|$))*)");
  var NOTE_DEF_LINE = new RegExp("^ {0,3}" + NOTE_LABEL + ":");
  var noteId = function (label) { return encodeURIComponent(label); };
  var footnoteRef = {
    name: "footnoteRef",
    level: "inline",
    start: function (src) { var i = src.indexOf("[^"); return i < 0 ? undefined : i; },
    tokenizer: function (src) {
      var m = NOTE_REF.exec(src);
      if (!m) return undefined;
      return { type: "footnoteRef", raw: m[0], label: m[1] };
    },
    renderer: function (token) {
      var id = noteId(token.label);
      return '<sup class="footnote-ref"><a href="#fn-' + id + '" id="fnref-' + id + '">' + esc(token.label) + "</a></sup>";
    },
  };
  var footnoteDef = {
    name: "footnoteDef",
    level: "block",
    start: function (src) {
      var m = /(^|\n) {0,3}\[\^[^\]\s]+\]:/.exec(src);
      return m ? m.index + m[1].length : undefined;
    },
    tokenizer: function (src) {
      var m = NOTE_DEF.exec(src);
      if (!m) return undefined;
      var token = { type: "footnoteDef", raw: m[0], label: m[1], tokens: [] };
      this.lexer.blockTokens(m[2].replace(/^(?: {4}|\t)/gm, "").replace(/\s+$/, ""), token.tokens);
      return token;
    },
    renderer: function (token) {
      var id = noteId(token.label);
      return '<div class="footnote" id="fn-' + id + '"><a class="footnote-label" href="#fnref-' + id + '">' +
        esc(token.label) + '</a><div class="footnote-body">' + this.parser.parse(token.tokens) + "</div></div>";
    },
  };

  // Vditor knows no wiki links. Each block it renders (the whole text, and
  // a block again after each edit) gets its [[...]] drawn as a link node of
  // Vditor's own make: the brackets and the target of a labelled link are
  // its hidden markers, shown while the caret is in the node, and the
  // node's text is the link's Markdown, so Vditor reads the text back
  // unchanged. A link the caret splits (one being typed) stays plain text
  // until the block is next edited.
  var IR_PLAIN = "code, pre, .vditor-ir__marker, .vditor-ir__preview, [data-type=wikilink], [data-type=a], " +
    "[data-type=link-ref], [data-type=img], [data-type=inline-math], [data-type=html-inline], [data-type=html-block], " +
    "[data-type=code-block], [data-type=math-block], [data-type=yaml-front-matter], [data-type=link-ref-defs-block]";
  function irWikiLinks(html) {
    if (typeof html !== "string" || html.indexOf("[[") < 0) return html;
    var tpl = document.createElement("template");
    tpl.innerHTML = html;
    var walk = document.createTreeWalker(tpl.content, NodeFilter.SHOW_TEXT), found = [];
    for (var n = walk.nextNode(); n; n = walk.nextNode()) {
      if (WIKI.test(n.nodeValue) && !(n.parentElement && n.parentElement.closest(IR_PLAIN))) found.push(n);
    }
    if (!found.length) return html;
    found.forEach(irWikiNodes);
    return tpl.innerHTML;
  }

  function irWikiNodes(node) {
    var text = node.nodeValue, re = new RegExp(WIKI.source, "g"), at = 0, m;
    var out = document.createDocumentFragment();
    var marker = function (s) { return h("span", { class: "vditor-ir__marker" }, s); };
    while ((m = re.exec(text))) {
      if (m.index > at) out.appendChild(document.createTextNode(text.slice(at, m.index)));
      var labelled = m[2] != null;
      out.appendChild(h("span", { class: "vditor-ir__node", dataset: { type: "wikilink" } },
        marker("[["), labelled ? marker(m[1] + "|") : null,
        h("span", { class: "vditor-ir__link" }, labelled ? m[2] : m[1]), marker("]]")));
      at = m.index + m[0].length;
    }
    if (at < text.length) out.appendChild(document.createTextNode(text.slice(at)));
    node.replaceWith(out);
  }

  // The target of a wiki link node of the rich editor.
  function irWikiTarget(node) {
    var m = WIKI_AT.exec(node.textContent);
    return m ? m[1].trim() : "";
  }

  function teachWikiLinks(vditor) {
    var lute = vditor && vditor.vditor && vditor.vditor.lute;
    if (!lute) return;
    ["Md2VditorIRDOM", "SpinVditorIRDOM"].forEach(function (name) {
      var render = lute[name];
      if (typeof render !== "function") return;
      lute[name] = function () { return irWikiLinks(render.apply(lute, arguments)); };
    });
  }

  // Vditor turns its whole DOM into Markdown after each pause in typing;
  // a save or a change of view right after asks for the same text again.
  // The last one is kept: the same DOM gives it back at once.
  function keepLastMarkdown(vditor) {
    var lute = vditor && vditor.vditor && vditor.vditor.lute;
    var toMarkdown = lute && lute.VditorIRDOM2Md, lastDOM = null, lastMarkdown = "";
    if (typeof toMarkdown !== "function") return;
    lute.VditorIRDOM2Md = function (html) {
      if (html !== lastDOM) {
        lastMarkdown = toMarkdown.apply(lute, arguments);
        lastDOM = html;
      }
      return lastMarkdown;
    };
  }

  // (KaTeX's MathML carries the TeX in an annotation DOMPurify takes out:
  // its text goes with it rather than into the formula.)
  function renderHTML(text) {
    var html = QEL.markdown(text);
    if (html == null) return null;
    return QEL.sanitize(html, { ADD_ATTR: ["target"], ADD_FORBID_CONTENTS: ["annotation"] });
  }

  QEL.docMarkdown = {
    loadMarkdown: loadMarkdown,
    renderHTML: renderHTML,
    WIKI: WIKI,
    NOTE_DEF_LINE: NOTE_DEF_LINE,
    irWikiTarget: irWikiTarget,
    teachWikiLinks: teachWikiLinks,
    keepLastMarkdown: keepLastMarkdown,
  };
})();
