"use strict";
// Find and replace in the document editor: the source editor's own search
// panel, the shared find bar over the rich editor's shown text; and going
// to a line of the open document (a text-search hit), on its match.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  // The editor pane's state and elements, and what tells it of a change.
  var P = null, els = null, changed = null;

  function escapeRegExp(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"); }

  // The editor that holds the document's text ("vditor" or "cm") while the
  // pane is the one shown; "" otherwise.
  function shownEditor() {
    if (!P.path || !els.pane || els.pane.hidden || !P.bound) return "";
    return P.bound.editor;
  }

  // The rich editor has no find of its own: the shared find bar over its
  // shown text. A replacement is typed into the text as the user would;
  // replacing all rewrites the Markdown once.
  var findBar = null;
  function closeFind() { if (findBar) findBar.close(false); }
  function richRoot() { return els.write.querySelector(".vditor-ir .vditor-reset") || els.write; }
  function richFindBar() {
    if (findBar) return findBar;
    var finder = QEL.find.textFinder(richRoot, {
      replaceAll: function (query, text) {
        if (shownEditor() !== "vditor" || !query) return 0;
        var src = P.vditor.getValue(), re = new RegExp(escapeRegExp(query), "gi");
        var n = (src.match(re) || []).length;
        if (!n) return 0;
        P.vditor.setValue(src.replace(re, function () { return text; }));
        changed("vditor");
        return n;
      },
    });
    findBar = QEL.find.bar(els.pane, finder, { replace: true });
    return findBar;
  }

  function selectedText() {
    var s = String(window.getSelection ? window.getSelection() : "");
    return s.indexOf("\n") < 0 ? s.trim() : "";
  }

  // Find, or find and replace, in the focused document, in every mode: the
  // source editor's own search panel, the find bar over the rich editor.
  function openFind(replace, text) {
    var ed = shownEditor();
    if (!ed) return false;
    if (ed === "cm") {
      var C = window.CodeMirror;
      if (text) P.cm.dispatch({ effects: C.setSearchQuery.of(new C.SearchQuery({ search: text })) });
      C.openSearchPanel(P.cm);
      var field = P.cm.dom.querySelector(replace ? ".cm-search [name=replace]" : ".cm-search [name=search]");
      if (field) { field.focus(); field.select(); }
      return true;
    }
    return richFindBar().open(replace, text != null ? text : selectedText());
  }
  if (QEL.find) QEL.find.provide("doc", function (replace) { return openFind(replace); });

  // The text search's expression in JavaScript's terms, or null.
  function matcherOf(find) {
    if (!find || !find.query) return null;
    var m = find.modes || {};
    var src = m.regex ? find.query : escapeRegExp(find.query);
    if (m.word) src = "\\b(?:" + src + ")\\b";
    try { return new RegExp(src, m.case ? "" : "i"); } catch (e) { return null; }
  }

  // Puts the caret on `line` (1-based) of the open document, on the first
  // match of `find` there when it has one.
  function goToLine(line, find) {
    var ed = shownEditor();
    if (!ed || !line) return;
    var re = matcherOf(find);
    if (ed === "cm") {
      var C = window.CodeMirror, doc = P.cm.state.doc;
      var l = doc.line(Math.min(Math.max(1, line), doc.lines));
      var from = l.from, to = l.from;
      var m = re ? re.exec(l.text) : null;
      if (m && m[0]) { from = l.from + m.index; to = from + m[0].length; }
      P.cm.dispatch({ selection: { anchor: from, head: to }, effects: C.EditorView.scrollIntoView(from, { y: "center" }) });
      P.cm.focus();
      return;
    }
    // The rich editor shows no lines: the match is found among the shown
    // text, as the one counted after the matches of the lines before.
    var lines = P.vditor.getValue().split("\n");
    var found = re ? re.exec(lines[Math.min(line, lines.length) - 1] || "") : null;
    if (!found || !found[0]) return;
    var literal = new RegExp(escapeRegExp(found[0]), "gi"), before = 0;
    for (var i = 0; i < line - 1 && i < lines.length; i++) before += (lines[i].match(literal) || []).length;
    var bar = richFindBar();
    bar.open(false, found[0]);
    bar.go(before);
  }

  QEL.docFind = {
    bind: function (state, elements, hooks) { P = state; els = elements; changed = hooks.changed; },
    goToLine: goToLine,
    closeFind: closeFind,
  };
})();
