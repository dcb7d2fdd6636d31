"use strict";
// Find and replace in the page's editors.
//
// The keys: `find-in-doc` opens find in the first editor that applies, in
// the order chat, focused mind map, focused document, the graph's search
// box; `replace-in-doc` opens find and replace in the focused document.
// Each editor tells what it does: QEL.find.provide(id, fn(replace) ->
// true when it opened its find), with id one of ORDER.
//
// The find bar (QEL.find.bar) is the one box, count, previous / next and
// close, with a replace row where the editor can replace, that editors
// without a find of their own show: the rich document editor and the mind
// map. It drives a finder: {search(query) -> {index, total}, step(delta) ->
// {index, total}, replace(text) -> {index, total}, replaceAll(text) -> n,
// clear()}. QEL.find.textFinder(root) is the finder over the visible text
// of an element of the page (matches marked with the CSS highlights).
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("find." + key, vars); };
  var h = QEL.h;
  var ORDER = ["chat", "mindmap", "doc", "graph"];
  var providers = {};

  // ---- The finder over page text -------------------------------------------------

  var BLOCKS = /^(P|LI|H[1-6]|PRE|TD|TH|BLOCKQUOTE|DIV|TR|UL|OL|TABLE|SECTION)$/;
  var canHighlight = !!(window.CSS && CSS.highlights && window.Highlight);

  function visible(node) {
    var el = node.parentElement;
    return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  }
  function blockOf(node) {
    for (var el = node.parentElement; el; el = el.parentElement) if (BLOCKS.test(el.tagName)) return el;
    return null;
  }

  // The visible text below root as one string, blocks apart by "\n", with
  // where each piece came from.
  function textOf(root) {
    var pieces = [], text = "", last = null;
    var walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (var n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.nodeValue || !visible(n)) continue;
      var b = blockOf(n);
      if (last && b !== last) text += "\n";
      last = b;
      pieces.push({ node: n, at: text.length });
      text += n.nodeValue;
    }
    return { text: text, pieces: pieces };
  }

  // The text node and offset of a place in textOf's string: a start lies
  // before a character of its node, an end after one.
  function pointAt(pieces, offset, end) {
    var lo = 0, hi = pieces.length - 1, found = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      var at = pieces[mid].at;
      if (end ? at < offset : at <= offset) { found = mid; lo = mid + 1; } else { hi = mid - 1; }
    }
    if (found < 0) return null;
    var p = pieces[found];
    var off = offset - p.at;
    if (off > p.node.nodeValue.length) return null;
    return { node: p.node, offset: off };
  }

  function textFinder(rootFn, opts) {
    opts = opts || {};
    var S = { query: "", ranges: [], index: -1 };

    function paint() {
      if (!canHighlight) return;
      if (S.ranges.length) CSS.highlights.set("qel-find", new Highlight(...S.ranges));
      else CSS.highlights.delete("qel-find");
      if (S.index >= 0) CSS.highlights.set("qel-find-current", new Highlight(S.ranges[S.index]));
      else CSS.highlights.delete("qel-find-current");
    }
    function reveal() {
      var r = S.ranges[S.index];
      if (!r) return;
      var el = r.startContainer.parentElement;
      if (el && el.scrollIntoView) el.scrollIntoView({ block: "center", inline: "nearest" });
      if (!canHighlight) select();
    }
    function select() {
      var r = S.ranges[S.index];
      if (!r) return;
      var sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(r.cloneRange());
    }
    function collect(query) {
      var root = rootFn();
      S.ranges = [];
      if (!root || !query) return;
      var all = textOf(root), hay = all.text.toLowerCase(), needle = query.toLowerCase();
      for (var at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) {
        var a = pointAt(all.pieces, at, false), b = pointAt(all.pieces, at + needle.length, true);
        if (!a || !b) continue;
        var r = document.createRange();
        r.setStart(a.node, a.offset);
        r.setEnd(b.node, b.offset);
        S.ranges.push(r);
      }
    }
    function info() { return { index: S.index, total: S.ranges.length }; }
    function start() {
      S.index = S.ranges.length ? 0 : -1;
      paint();
      reveal();
      return info();
    }
    return {
      search: function (query) {
        S.query = query;
        collect(query);
        return start();
      },
      go: function (index) {
        if (!S.ranges.length) return info();
        S.index = Math.max(0, Math.min(index, S.ranges.length - 1));
        paint();
        reveal();
        return info();
      },
      step: function (delta) {
        if (!S.ranges.length) return info();
        // The text may have changed since: match again, keeping the place.
        var at = S.index;
        collect(S.query);
        if (!S.ranges.length) { S.index = -1; paint(); return info(); }
        S.index = ((at + delta) % S.ranges.length + S.ranges.length) % S.ranges.length;
        paint();
        reveal();
        return info();
      },
      replace: function (text) {
        if (S.index < 0 || !S.ranges[S.index]) return info();
        var at = S.index;
        var root = rootFn();
        if (root && root.focus) root.focus();
        select();
        // As if typed: the editor sees an ordinary edit (and can undo it).
        document.execCommand("insertText", false, text);
        collect(S.query);
        S.index = S.ranges.length ? Math.min(at, S.ranges.length - 1) : -1;
        paint();
        reveal();
        return info();
      },
      replaceAll: function (text) {
        var n = opts.replaceAll ? opts.replaceAll(S.query, text) : 0;
        collect(S.query);
        S.index = S.ranges.length ? 0 : -1;
        paint();
        return n;
      },
      // Leaves the caret on the current match.
      clear: function (keepSelection) {
        if (keepSelection && S.index >= 0) {
          var root = rootFn();
          if (root && root.focus) root.focus();
          select();
        }
        S.ranges = [];
        S.index = -1;
        paint();
      },
    };
  }

  // ---- The bar ---------------------------------------------------------------------

  function makeBar(host, finder, options) {
    options = options || {};
    var input = h("input", { type: "search", class: "field find-input", autocomplete: "off", spellcheck: "false", "aria-label": t("find") });
    var count = h("span", { class: "find-count", "aria-live": "polite" });
    var prev = h("button", { type: "button", class: "icon-btn", title: t("prev"), "aria-label": t("prev") }, QEL.icon("arrow-up"));
    var next = h("button", { type: "button", class: "icon-btn", title: t("next"), "aria-label": t("next") }, QEL.icon("arrow-down"));
    var close = h("button", { type: "button", class: "icon-btn", title: t("close"), "aria-label": t("close") }, QEL.icon("close"));
    var repl = h("input", { type: "text", class: "field find-input", autocomplete: "off", spellcheck: "false", "aria-label": t("replaceWith"), placeholder: t("replaceWith") });
    var one = h("button", { type: "button", class: "btn small" }, t("replace"));
    var all = h("button", { type: "button", class: "btn small" }, t("replaceAll"));
    var replaceRow = h("div", { class: "find-row find-replace", hidden: true }, repl, one, all);
    var bar = h("div", { class: "find-bar", role: "search", hidden: true },
      h("div", { class: "find-row" }, input, count, prev, next, close), replaceRow);
    host.appendChild(bar);
    var timer = 0;

    function show(r) {
      if (!input.value) { count.textContent = ""; return; }
      count.textContent = r.total ? t("count", { i: r.index + 1, n: r.total }) : t("none");
      count.classList.toggle("empty", !r.total);
    }
    function search() { clearTimeout(timer); timer = 0; show(finder.search(input.value)); }
    function hints() {
      prev.title = t("prev");
      input.placeholder = t("find") + QEL.keymap.hint("find-in-doc");
    }
    input.addEventListener("input", function () {
      clearTimeout(timer);
      timer = setTimeout(search, 150);
    });
    input.addEventListener("keydown", function (e) {
      if (e.key === "Enter") {
        e.preventDefault();
        if (timer) search();
        else show(finder.step(e.shiftKey ? -1 : 1));
      } else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        api.close(true);
      }
    });
    repl.addEventListener("keydown", function (e) {
      if (e.key === "Enter") { e.preventDefault(); show(finder.replace(repl.value)); }
      else if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); api.close(true); }
    });
    prev.addEventListener("click", function () { show(finder.step(-1)); });
    next.addEventListener("click", function () { if (timer) search(); else show(finder.step(1)); });
    close.addEventListener("click", function () { api.close(true); });
    one.addEventListener("click", function () { show(finder.replace(repl.value)); });
    all.addEventListener("click", function () {
      var n = finder.replaceAll(repl.value);
      QEL.toast(t("replaced", { n: n }));
      show({ index: -1, total: 0 });
    });
    QEL.on("keymap", hints);
    hints();

    var api = {
      el: bar,
      isOpen: function () { return !bar.hidden; },
      open: function (replace, text) {
        bar.hidden = false;
        replaceRow.hidden = !(replace && options.replace);
        if (text != null && text !== "") input.value = text;
        input.focus();
        input.select();
        if (input.value) search();
        return true;
      },
      // The match of that number (0-based), where the finder can tell.
      go: function (index) { if (finder.go) show(finder.go(index)); },
      close: function (toEditor) {
        if (bar.hidden) return;
        clearTimeout(timer);
        bar.hidden = true;
        finder.clear(toEditor);
        if (options.onClose) options.onClose();
      },
    };
    return api;
  }

  QEL.find = {
    ORDER: ORDER,
    provide: function (id, fn) { providers[id] = fn; },
    bar: makeBar,
    textFinder: textFinder,
  };

  QEL.keymap.handle("find-in-doc", function () {
    if (QEL.dialog.anyOpen()) return false;
    for (var i = 0; i < ORDER.length; i++) {
      var fn = providers[ORDER[i]];
      if (fn && fn(false)) return true;
    }
    return false;
  });
  QEL.keymap.handle("replace-in-doc", function () {
    if (QEL.dialog.anyOpen()) return false;
    return !!(providers.doc && providers.doc(true));
  });
})();
